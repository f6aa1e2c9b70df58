// The program's exit codes, as --help and the manual page list them.
#pragma once

namespace app {

inline constexpr int kExitOk = 0;
inline constexpr int kExitDifferences = 1;  // verify found differences, the port test failed, no display
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFile = 3;         // the file was refused or could not be written
inline constexpr int kExitNoSwitch = 4;     // port unusable or switch silent; nothing was written
inline constexpr int kExitUnconfirmed = 5;  // written but not confirmed
inline constexpr int kExitInterrupted = 6;  // a stop signal ended the program

}  // namespace app
