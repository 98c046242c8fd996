/*
 * Every getter reads the referenced ring entry, so the entry must outlive the record. The time and
 * thread id the base constructor takes for itself go unused.
 */
#include "plog/ReplayRecord.h"

namespace plog::detail {

ReplayRecord::ReplayRecord(const ReplayEntry &entry)
    : Record(entry.severity, entry.func.c_str(), entry.line, entry.file, nullptr), entry_(entry) {}

const RecordTime &ReplayRecord::getTime() const { return entry_.time; }
Severity ReplayRecord::getSeverity() const { return entry_.severity; }
std::uint32_t ReplayRecord::getTid() const { return entry_.tid; }
unsigned ReplayRecord::getLine() const { return entry_.line; }
const char *ReplayRecord::getMessage() const { return entry_.message.c_str(); }
const char *ReplayRecord::getFunc() const { return entry_.func.c_str(); }
// Entries may hold a null file pointer, and callers get "" instead.
const char *ReplayRecord::getFile() const { return entry_.file != nullptr ? entry_.file : ""; }

} // namespace plog::detail
