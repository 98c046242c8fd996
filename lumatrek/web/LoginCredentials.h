#pragma once

// Who may log in to the web console: SETUP_USER or ADMIN_USER names the user, SETUP_SECRET
// or ADMIN_SECRET its secret. A user without a secret gets a random one, kept in a file
// that only its owner can read; the log names the file, never the secret.

#include <optional>
#include <string>

namespace lumatrek::web {

struct LoginCredentials {
  std::string user; // empty: login disabled, the console is read-only
  std::string secret;
};

// Reads the environment and, when needed, finds or creates the secret file: in
// `storageDir` when it is given and writable, else a private temporary file.
// A read-only storage directory is only read: a secret generated then goes to a private
// temporary file instead. A secret file there that others can read or that belongs to
// another user is left alone and keeps the login off (read-only console).
LoginCredentials LoadLoginCredentials(const std::string &storageDir, bool storageReadOnly = false);

// Name of the secret file inside a storage directory.
inline constexpr const char *kSecretFileName = "web_secret";

// The secret in `path`, when that is a regular file of ours that others cannot read (its
// group may, with a warning); a refused file is named in an ERROR line and left alone.
std::optional<std::string> ReadPrivateSecret(const std::string &path);

// Creates `path` as a file of mode 0600 holding `secret`, never replacing an existing one.
bool WritePrivateSecret(const std::string &path, const std::string &secret);

} // namespace lumatrek::web
