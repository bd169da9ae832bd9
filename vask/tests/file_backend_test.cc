// The file back end on a real file: writes split at its internal
// boundaries land byte for byte, and growth reads back as zeros.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "vask/backend.h"

namespace vask {
namespace {

TEST(FileBackend, PiecesAcrossWriteBoundariesAndGrowth) {
  const auto path = std::filesystem::temp_directory_path() / ("vask-backend-" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  {
    auto file = FileBackend::open(path.string());
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->set_len(200000));
    EXPECT_EQ(*(*file)->len(), 200000u);
    EXPECT_EQ(*(*file)->read(150000, 4096), std::vector<std::uint8_t>(4096, 0));
    std::vector<std::uint8_t> model(200000, 0);
    std::mt19937 rng(3);
    // Runs of pieces of odd sizes (empty ones too) at odd offsets, some
    // far longer than one write call takes.
    for (int round = 0; round < 40; ++round) {
      std::vector<std::vector<std::uint8_t>> pieces(1 + rng() % 6);
      std::size_t total = 0;
      for (auto& p : pieces) {
        p.resize(rng() % 3 == 0 ? 0 : rng() % (round % 2 ? 40000 : 5000));
        for (auto& b : p) b = static_cast<std::uint8_t>(rng());
        total += p.size();
      }
      const std::uint64_t offset = rng() % (model.size() - total);
      std::vector<std::span<const std::uint8_t>> spans(pieces.begin(), pieces.end());
      if (pieces.size() == 1) {
        ASSERT_TRUE((*file)->write(offset, spans[0]));
      } else {
        ASSERT_TRUE((*file)->write_pieces(offset, spans));
      }
      std::uint64_t at = offset;
      for (const auto& p : pieces) {
        std::copy(p.begin(), p.end(), model.begin() + static_cast<long>(at));
        at += p.size();
      }
    }
    EXPECT_EQ(*(*file)->read(0, model.size()), model);
    ASSERT_TRUE((*file)->set_len(5000));
    EXPECT_EQ(*(*file)->len(), 5000u);
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace vask
