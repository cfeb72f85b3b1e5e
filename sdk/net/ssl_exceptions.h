// The TLS layer's failures, as Poco exceptions: callers catch them as Poco::Exception and read
// displayText() and code(). The name texts are the ones callers already match on, misspelling included.
#pragma once

#include <Poco/Net/NetException.h>

namespace Poco {
namespace Net {

POCO_DECLARE_EXCEPTION(, SSLException, NetException)
POCO_DECLARE_EXCEPTION(, SSLContextException, SSLException)
POCO_DECLARE_EXCEPTION(, InvalidCertificateException, SSLException)
POCO_DECLARE_EXCEPTION(, CertificateValidationException, SSLException)
POCO_DECLARE_EXCEPTION(, SSLConnectionUnexpectedlyClosedException, SSLException)

}  // namespace Net
}  // namespace Poco
