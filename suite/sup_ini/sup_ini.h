// INI settings of the suite.
//
// Named settings come from the INI file named by the environment variable
// PGM_INI (none when unset) and from values set in memory, which win. The file
// is plain text, one "name = value" per line; '#' and ';' start comments,
// "[section]" lines are ignored, names compare without regard to case. A
// switch is on for "on", "true", "yes" or a non-zero number.
//
// Numbered user-INI values live in the file named by PGM_USER_INI (none when
// unset), one "number = value" per line, values in decimal or 0x hex. They are
// read once on first use; cfg_write_user_ini_file writes the whole store back,
// whole or not at all (sup_fio_atomic.h: a link at the name is replaced, the
// file keeps its permission bits).
//
// A file named by either variable that cannot be used is not silent: the
// first read that finds it so calls the unreadable-file handler, once per
// file and process (the message library installs one that posts a warning
// when it is loaded). That is a file that cannot be opened, and one that is
// refused without waiting: no regular file (a pipe, a folder, a device such
// as /dev/zero), one that cannot be read, or one longer than 1 MB. None of a
// refused file's values are used, and a refused user-INI file is never
// written over.
#pragma once

#include <string>

bool cfg_is_on(const char* name, bool default_value);
int cfg_get_int_value(const char* name, int default_value);
// The text of a setting; "" when unset.
std::string cfg_get_value(const char* name);
// Reads the INI file again (values set in memory stay). False when a file is
// named but cannot be read.
bool cfg_read_ini_file();

bool cfg_user_ini_is_on(unsigned number, bool default_value);
int cfg_get_user_ini_int_value(unsigned number, int default_value);
// Stores a user-INI value; `is_persistent` marks it for cfg_write_user_ini_file.
void cfg_set_user_ini_int_value(unsigned number, int value, bool is_persistent);
// Writes the persistent user-INI values to their file. False when no file is
// named or it cannot be written; the old file is then as it was.
bool cfg_write_user_ini_file();

// Called with the variable ("PGM_INI" or "PGM_USER_INI") and the path of a
// file that a read could not open or refused; never under the store's lock.
// Null: none.
typedef void (*CFG_UNREADABLE_FILE_HANDLER)(const char* variable, const char* path);
void cfg_set_unreadable_file_handler(CFG_UNREADABLE_FILE_HANDLER handler);

// In-memory control, for hosts and tests.
void cfg_set_value(const char* name, const std::string& value);
void cfg_clear_value(const char* name);
// Drops every in-memory setting and user-INI value and forgets both files'
// contents, so that the next read starts afresh.
void cfg_reset();
