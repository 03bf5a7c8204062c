# Outbound mail: message format and a small SMTP client (Asio + OpenSSL).
zorv_platform_part(mail
  SOURCES mail.cpp
  DEPS zorv_platform_core zorv_platform_values zorv_platform_text Boost::system OpenSSL::SSL OpenSSL::Crypto
       Threads::Threads)

zorv_test(platform_mail_test
  SOURCES mail_test.cpp
  DEPS zorv_platform_mail)
