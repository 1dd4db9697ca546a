// Who may run what: the admin account of D/admin.conf and the accounts of
// D/users.conf with their roles. Both files are read on first use and read
// again after the data directory changes.
#pragma once

#include <string>
#include <string_view>

namespace vok::sql {

inline constexpr int kRoleRead = 0;
inline constexpr int kRoleWrite = 1;
inline constexpr int kRoleAdmin = 2;

// kRoleAdmin for the admin account, the account's role for another
// account, -1 for an empty or unknown name.
int role_of(std::string_view user);
// The admin account's name; empty when admin.conf is missing or lacks a
// user or password line.
std::string admin_account_name();
// Forgets what was read, so the next check reads the files again.
void forget_accounts();

}  // namespace vok::sql
