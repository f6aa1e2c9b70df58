// The --json documents checked against their schema by the jsonschema
// module, an implementation independent of the program's own. Needs
// TREBO_JSON_SCHEMA and TREBO_JSON_VALIDATOR.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

namespace app_test {

// The validator's faults for `document`, written to `path` first; empty
// when it is one JSON document that follows the schema.
inline std::string SchemaFaults(const std::string& path, const std::string& document) {
  std::ofstream(path, std::ios::binary) << document;
  const std::string command =
      std::string("/usr/bin/python3 '") + TREBO_JSON_VALIDATOR + "' '" + TREBO_JSON_SCHEMA + "' '" + path + "' 2>&1";
  std::string faults;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "the validator could not be started";
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) faults.append(buffer, n);
  const int status = pclose(pipe);
  if (status == 0) return {};
  return faults.empty() ? "the validator failed with status " + std::to_string(status) : faults;
}

}  // namespace app_test
