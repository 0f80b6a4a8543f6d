#pragma once
// The mail account that alert and test mails go out with: the settings and
// password of a mail integration, found by one lookup and read in two ways.
#include <optional>
#include <string>

#include "core/result.hpp"
#include "mail/smtp.hpp"

namespace morvane::state {
struct AppState;
}

namespace morvane::mail {

struct MailAccount {
  SmtpSettings settings;
  std::optional<std::string> password;  // absent when the user name is blank
};

// For the test mails: the first integration of kind "mail", which must be
// connected and whose password must be readable; otherwise the sentence why.
Result<MailAccount> find_mail_integration(state::AppState& app);

// For alert mails: the first connected integration of kind "mail", or none.
// A password that cannot be read is left absent and the send reports it.
std::optional<MailAccount> connected_mail_account(state::AppState& app);

}  // namespace morvane::mail
