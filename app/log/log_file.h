// The files and the folder of the run logs, as each system makes them private and tells a log
// being written from a closed one.
#pragma once

#include <memory>
#include <string>

#include "app/log/log_writer.h"

namespace r9 {

// Makes folder (and what is missing above it) readable by this user only (0700 on Linux). With
// tighten (the default folder, which is this program's own), the two folders of its own,
// "r9-updater" and "logs", are tightened to 0700 when an earlier version left them 0755; a folder
// the user named keeps its mode. False with *error when the folder cannot be made.
bool PrepareRunLogFolder(const std::string& folder, bool tighten, std::string* error);

// Creates a new log file that only this user can read (0600 on Linux), failing when the file
// exists. While the sink lives, the file is marked as being written: an exclusive lock on Linux;
// on Windows the file is open without delete sharing and with read sharing only.
std::unique_ptr<LogSink> CreateRunLogFile(const std::string& path, std::string* error);

// Creates or empties a trace file the user named (--trace FILE); null when it cannot.
std::unique_ptr<LogSink> OpenTraceFile(const std::string& path);

// True when a sink (of any copy) still holds the log at path open for writing.
bool RunLogBeingWritten(const std::string& path);

}  // namespace r9
