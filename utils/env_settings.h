#pragma once
// Moves the settings of the project's `.env` file into the process environment. The file is
// `.env` in the folder above the `utils` folder that holds this library (symbolic links
// resolved); the working directory plays no part.

namespace env_settings {

// Reads the project's `.env` and sets every name it assigns that the environment does not hold
// yet (a name already there, even empty, keeps its value; within the file the last assignment
// wins). No file: nothing is set. A file that cannot be read throws std::runtime_error.
// Accepted syntax: NAME=VALUE lines, optional "export " before the name, blank and "#" lines,
// a value in single or double quotes taken without them, " #" comments after an unquoted value.
void load_config();

}  // namespace env_settings
