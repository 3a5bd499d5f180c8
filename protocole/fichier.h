// A whole file read into memory, as the readers' files are: small enough
// (a channels file, a day's recording) to be parsed at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The file's bytes, or nothing with "FICHIER : the system's reason". Stops
// once more than `max` bytes are read, so that the caller can refuse a file
// too big without reading all of it.
std::optional<std::string> lis_fichier(const std::string& chemin, std::string& erreur, size_t max = SIZE_MAX);
