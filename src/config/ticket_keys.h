// Session-ticket key files: 80-byte records (a 16-byte name, a 32-byte HMAC secret, a 32-byte AES-256
// key), written raw one after another or as one base64 line each, so that `openssl rand 80` makes
// one and the same file serves other TLS servers. The first record issues tickets; all decrypt.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vextrolan {

constexpr std::size_t kTicketKeySize = 80;

// The records of a file's text, concatenated (a whole number of kTicketKeySize bytes, at least
// one), in a buffer the caller wipes; an error that names no byte of the text when it is neither form.
Result<std::string> decodeTicketKeys(std::string_view text);

// The records as the loaded configuration carries them: one base64 line each, ASCII only, so that
// the hand-over file takes them unchanged; decodeTicketKeys reads it back.
std::string encodeTicketKeys(std::string_view records);

}  // namespace vextrolan
