/*
 * Splits a multipart body into its parts, working on views of the input and copying text only when
 * it is stored in a part. The boundary comes from the content type, then a single cursor moves
 * from one delimiter to the next, and each part's headers are parsed before its name, file name
 * and type are looked up in them. The first malformed piece ends the read with an error string,
 * and the parts gathered so far are dropped.
 */
#include "qiro/net/testing/multipart_reader.h"

namespace qiro::net::testing {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of `key` in a header value of ";"-separated parameters; quoted
// values are returned without their quotes.
std::optional<std::string> parameter(std::string_view value, std::string_view key) {
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t semi = i;
    bool quoted = false;
    // A semicolon inside quotes doesn't end the parameter, so filename="a;b" stays one piece.
    while (semi < value.size() && (quoted || value[semi] != ';')) {
      if (value[semi] == '"') quoted = !quoted;
      ++semi;
    }
    auto piece = trim(value.substr(i, semi - i));
    i = semi + 1;
    auto eq = piece.find('=');
    // Pieces without "=", such as a leading form-data, are skipped here.
    if (eq == std::string_view::npos || !header_name_equal(trim(piece.substr(0, eq)), key)) continue;
    auto v = trim(piece.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<FormPart>, std::string> read_multipart(std::string_view body, std::string_view content_type) {
  auto boundary = parameter(content_type, "boundary");
  if (!boundary || boundary->empty()) return std::unexpected("no boundary in the content type");
  std::string delimiter = "--" + *boundary;
  if (body.substr(0, delimiter.size()) != delimiter) return std::unexpected("the body does not start with the boundary");
  std::vector<FormPart> parts;
  std::size_t pos = delimiter.size();
  // At the top of each pass pos sits just past a delimiter and is at most body.size(), so substr
  // can't throw; a truncated body gives a short view that fails both comparisons.
  for (;;) {
    if (body.substr(pos, 2) == "--") return parts;
    if (body.substr(pos, 2) != "\r\n") return std::unexpected("no line end after a boundary");
    pos += 2;
    // The line end before a delimiter belongs to the delimiter, so it is left out of the part's
    // body.
    auto end = body.find("\r\n" + delimiter, pos);
    if (end == std::string_view::npos) return std::unexpected("a part without a closing boundary");
    auto part_text = body.substr(pos, end - pos);
    pos = end + 2 + delimiter.size();
    auto blank = part_text.find("\r\n\r\n");
    if (blank == std::string_view::npos) return std::unexpected("a part without a blank line after its headers");
    FormPart part;
    auto head = part_text.substr(0, blank);
    part.body = std::string(part_text.substr(blank + 4));
    while (!head.empty()) {
      auto eol = head.find("\r\n");
      auto line = head.substr(0, eol);
      // The last header has no line end, because the blank line search cut it off; emptying head
      // ends the loop.
      head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return std::unexpected("a malformed part header");
      part.headers.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
    }
    auto disposition = find_header(part.headers, "Content-Disposition");
    if (!disposition) return std::unexpected("a part without Content-Disposition");
    // A missing name becomes an empty string, while a missing filename is passed on as nullopt.
    part.name = parameter(*disposition, "name").value_or("");
    part.file_name = parameter(*disposition, "filename");
    part.content_type = find_header(part.headers, "Content-Type");
    parts.push_back(std::move(part));
  }
}

}  // namespace qiro::net::testing
