/*
 * Moves bytes between files, strings and vectors for tests, and builds little-endian binary data.
 * The write_file overloads for byte spans view their argument as characters and end in the
 * string_view one, and read_bytes likewise goes through read_file. The put_le and append_le
 * functions with a fixed width share one helper, which grows the vector as needed.
 */
#include "qiro/base/bytes.h"
#include "qiro/testing/bytes.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace qiro::test {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, just as an empty file does.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::string text = read_file(path);
  return {text.begin(), text.end()};
}

bool write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the stream's buffer, so a write that fails only at that point still makes the
  // result false.
  out.close();
  return static_cast<bool>(out);
}

bool write_file(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  return write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool write_file(const std::filesystem::path& path, ByteView bytes) {
  return write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<std::byte> bytes_of(std::string_view text) {
  std::vector<std::byte> out(text.size());
  // An empty view or vector may hold a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(out.data(), text.data(), text.size());
  return out;
}

std::vector<std::uint8_t> u8_bytes(std::string_view text) { return {text.begin(), text.end()}; }

namespace {

void put_le(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v, int width) {
  // Grows only when the field ends past the end, so a write inside the vector keeps its length;
  // any gap before `at` is filled with zeros.
  if (out.size() < at + width) out.resize(at + width, 0);
  for (int i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

void put_le16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) { put_le(out, at, v, 2); }
void put_le32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) { put_le(out, at, v, 4); }
void put_le64(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v) { put_le(out, at, v, 8); }
void append_le32(std::vector<std::uint8_t>& out, std::uint32_t v) { put_le(out, out.size(), v, 4); }
void append_le64(std::vector<std::uint8_t>& out, std::uint64_t v) { put_le(out, out.size(), v, 8); }

std::string hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0xbe gives 'b', then 'e'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace qiro::test
