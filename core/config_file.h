// The configuration file: the 254 transferred registers as plain text that a
// technician can read, compare and keep under version control.
//
//   trebo-utility-configuration 1
//   # ... a few comment lines on the format ...
//   0x000 0xC0  # Port 1: Link Speed 100M/Full, Flow Control on
//   0x002 0xC0  # Port 13: Link Speed 100M/Full, Flow Control on
//   ...
//   0x60B 0x90  # checksum: all 254 values add up to 0x00
//
// The first line that is not blank or a comment is the header, the word
// `trebo-utility-configuration` and the format version. Every other such
// line holds one register: its address and its value in hexadecimal
// ("0x" and hex digits, either case), separated by blanks or tabs. Each of
// the 254 transferred registers appears exactly once, in any order; the
// writer uses the transfer order. Register 0x60B must hold the checksum of
// the other 253. From '#' to the end of a line is a comment. Lines may end
// in LF or CR LF; a UTF-8 byte-order mark at the very start is skipped.
// Anything else (NUL bytes, control characters, invalid UTF-8, unknown or
// repeated registers, words after a value) refuses the whole file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/register_image.h"
#include "core/safe_file.h"

namespace core {

inline constexpr int kConfigFormatVersion = 1;
inline constexpr const char* kConfigHeaderWord = "trebo-utility-configuration";
// A written file is about 15 kB; anything larger than this is no
// configuration file and is refused before it is read.
inline constexpr std::size_t kMaxConfigFileBytes = 1024 * 1024;

// Why a configuration file was refused or could not be written.
struct FileError {
  std::string file;
  int line = 0;  // 1-based; 0 = the file as a whole
  std::string reason;
  // "FILE:LINE: reason", or "FILE: reason" for line 0.
  std::string Text() const;
  bool operator==(const FileError&) const = default;
};

// The file's text for the values of rows 0..252 of `image`; register 0x60B
// gets the checksum computed from them, whatever row 255 holds. Addresses
// come from the address table, not from the image.
std::string FormatConfiguration(const RegisterImage& image);

// Parses a whole file. On success `image` holds every address, the file's
// values in the 254 transferred rows and 0 in the spare rows; on any fault
// `image` is left exactly as it was and the first fault is returned.
std::optional<FileError> ParseConfiguration(std::string_view text, const std::string& file_name, RegisterImage& image);

// Reads and parses `path`. Refuses what is missing, unreadable, not a
// regular file or larger than kMaxConfigFileBytes (without reading it).
std::optional<FileError> ReadConfigurationFile(const std::string& path, RegisterImage& image);
// The whole text of `path`, refused as ReadConfigurationFile refuses a
// file before it parses it.
std::optional<FileError> ReadTextFile(const std::string& path, std::string& text);

// Writes FormatConfiguration(image) to `path` through a SafeFile, so that
// `path` holds either its old contents or the whole new file, never a part:
// a new name gets mode 0644 less the umask, a replaced file keeps its mode,
// owner and group. A symbolic link at `path` that the user may follow (see
// MayFollowLink) keeps pointing where it did and its target is replaced; one
// that another user could have planted is refused. On a failure before the
// rename the new file is removed and the old file is untouched.
std::optional<FileError> WriteConfigurationFile(const std::string& path, const RegisterImage& image);
std::optional<FileError> WriteConfigurationFile(const std::string& path, const RegisterImage& image,
                                                const FileWriteCalls& calls);
// Any text written to `path` as WriteConfigurationFile writes its own.
std::optional<FileError> WriteTextFile(const std::string& path, const std::string& text, const FileWriteCalls& calls);

}  // namespace core
