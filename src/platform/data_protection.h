// Per-user protection of the stored sign-in token, so that the settings file
// alone does not reveal it. Each OS implements this in its own file.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace taruss {

// True when `stored` is in the protected form (and so never a plain token).
bool is_protected(std::string_view stored);
// The protected form of `plain`, ready to be written to the settings file.
// Errors are the operating system's texts and never contain the token.
std::expected<std::string, std::string> protect_token(std::string_view plain);
// The plain token behind `stored`. A value that is not protected is a token
// written by an earlier version and comes back as it is; a protected value
// that cannot be opened here (other user or machine, lost key) gives nullopt.
std::optional<std::string> unprotect_token(std::string_view stored);
// Removes what a protect_token that was killed half-way left behind (on
// Linux, temporaries with key material). Never creates anything; failures
// are ignored. The settings store calls it on every operation.
void remove_stale_protection_files();

}  // namespace taruss
