#pragma once
// Whole-file reads and writes and byte builders for tests: golden files are
// assembled field by field, independently of the encoders they check.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/base/bytes.h"

namespace qiro::test {

// The whole file, byte for byte; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);

// Creates or replaces `path` with exactly `bytes`; false when that fails.
bool write_file(const std::filesystem::path& path, std::string_view bytes);
bool write_file(const std::filesystem::path& path, std::span<const std::byte> bytes);
bool write_file(const std::filesystem::path& path, ByteView bytes);

// The bytes of a text.
std::vector<std::byte> bytes_of(std::string_view text);
std::vector<std::uint8_t> u8_bytes(std::string_view text);

// Stores `v` little-endian at `at`, growing `out` with zero bytes as needed.
void put_le16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v);
void put_le32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v);
void put_le64(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v);

// Appends `v` little-endian.
void append_le32(std::vector<std::uint8_t>& out, std::uint32_t v);
void append_le64(std::vector<std::uint8_t>& out, std::uint64_t v);

// Lower-case hexadecimal, two digits a byte, no separators.
std::string hex(ByteView bytes);

}  // namespace qiro::test
