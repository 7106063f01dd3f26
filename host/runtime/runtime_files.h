// The runtime folder and the files the program carries into it: the packet library (and on
// Windows its driver) and the geolocation database.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "host/runtime/checked_file.h"

namespace khv {

struct RuntimeFile {
  int id;            // embedded resource id
  const char* name;  // file name in the runtime folder
  bool code;         // executable code: reused only when its content equals the embedded copy
};

// In extraction order. Windows: library 201, driver 202, database 203. Linux: library 201
// and database 203 (no driver).
std::span<const RuntimeFile> runtimeFileTable();

inline constexpr int kLibraryResource = 201;
inline constexpr int kDriverResource = 202;
inline constexpr const char* kDriverFile = "WinDivert64.sys";
inline constexpr int kDatabaseResource = 203;
inline constexpr const char* kDatabaseFile = "GeoLite2-City.mmdb";

// The runtime folder, created with its parents on first use and remembered for the life of
// the process. Empty when it cannot be created or is not private, the reason in `error`.
std::filesystem::path runtimeDir(std::string* error = nullptr);
// runtimeDir() joined with a file name, or where the package installed that file when
// ensureRuntimeFiles found it there.
std::filesystem::path runtimeFilePath(const char* name);
// That file opened and checked as the runtime files step judged it: for a file the package
// installed, the very descriptor the step checked (its digest included), shared by its readers.
std::shared_ptr<const runtime::CheckedFile> openRuntimeFile(const char* name, std::string* why = nullptr);

// Makes sure the file is in the runtime folder with the embedded content; false with the
// reason in `error` otherwise.
bool extractResource(const RuntimeFile& file, std::string& error);

// Every file of the table, in order; the first failure goes to last_error and ends it.
bool ensureRuntimeFiles();

namespace runtime {
// Tests only: forget the remembered folder so the next call reads the environment again.
void forgetRuntimeDir();
}  // namespace runtime

}  // namespace khv
