#pragma once
// The command-line sign-in (`--login email,password`) and the account line
// of a normal start.

#include <memory>
#include <string>
#include <string_view>

#include "qiro/runtime/runtime.h"
#include "vask/database.h"

namespace qiro::app {

// Signs in with "email,password" (split at the first comma, so the
// password may hold commas) and stores the returned key in the settings
// record in one transaction. Prints the outcome line (Ok(()) or Err("…")
// with the ApiError's JSON text or the reason) and returns the exit
// status: 0 when signed in, 1 otherwise. The password is never printed.
runtime::Task<int> login_action(std::shared_ptr<vask::Database> system_db, std::string value);

// When a key is stored, prints who is signed in ("Signed in as <name>
// <<email>>", after asking the service) or why the account could not be
// checked; prints nothing when nobody is. Never fails.
runtime::Task<void> report_account(std::shared_ptr<vask::Database> system_db);

}  // namespace qiro::app
