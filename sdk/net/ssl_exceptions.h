// The TLS layer's failures, as Poco exceptions under the SDK's own names: callers catch them as
// Poco::Exception and read displayText() and code(). The name texts are the ones callers already match
// on, misspelling included. They live in xelu::net, never in Poco::Net: a process may also load Poco's
// own TLS library, whose classes carry the same names.
#pragma once

#include <Poco/Net/NetException.h>

namespace xelu {
namespace net {

POCO_DECLARE_EXCEPTION(, SSLException, Poco::Net::NetException)
POCO_DECLARE_EXCEPTION(, SSLContextException, SSLException)
POCO_DECLARE_EXCEPTION(, InvalidCertificateException, SSLException)
POCO_DECLARE_EXCEPTION(, CertificateValidationException, SSLException)
POCO_DECLARE_EXCEPTION(, SSLConnectionUnexpectedlyClosedException, SSLException)

}  // namespace net
}  // namespace xelu
