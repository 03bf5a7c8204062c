#pragma once
// The desktop's mail sender: the settings the user saved in the desktop
// settings file, with the password that the passphrase key unsealed. It
// takes the place of the environment's SMTP settings in desktop mode.

#include <functional>
#include <string>
#include <string_view>

#include "internal/desktopsettings/lock.hpp"
#include "internal/desktopsettings/store.hpp"
#include "internal/platform/mail/mail.hpp"

namespace zorv::desktopsettings {

// One SMTP exchange (platform::SendMail's arguments).
using Transport = std::function<void(std::string_view host, std::string_view port, std::string_view username,
                                     std::string_view password, std::string_view from, std::string_view to,
                                     std::string_view subject, std::string_view body)>;
// platform::SendMail with these options; a non-empty `port` replaces the
// settings' port (tests, whose mail server listens on a free port).
Transport SMTPTransport(platform::SMTPOptions options = {}, std::string port = {});

class Sender final : public platform::Sender {
 public:
  Sender(const Store& store, const Lockstate& state, Transport transport = SMTPTransport())
      : store_(store), state_(state), transport_(std::move(transport)) {}

  // A readable file with a mail host, and no lock or an open one.
  [[nodiscard]] bool Enabled() const override;
  // Mail for the desktop user (their placeholder address) goes to the
  // settings' from-address, the person's own mailbox. Throws "read mail
  // settings: ...", Error(platform::ErrNoMailServer) or the failure of the
  // exchange ("send mail: ...").
  void Send(std::string_view to, std::string_view subject, std::string_view body) const override;
  // The settings' from-address for the desktop user's placeholder address
  // (and for no address); any other address as it is.
  [[nodiscard]] std::string DeliveredTo(std::string_view to) const override;
  [[nodiscard]] const Transport& Exchange() const { return transport_; }

 private:
  const Store& store_;
  const Lockstate& state_;
  Transport transport_;
};

}  // namespace zorv::desktopsettings
