/*
 * Supplies the bodies for the exception classes declared in the header; each macro's quoted text
 * is what name() returns, and <typeinfo> is there because className() uses typeid.
 */
#include "ssl_exceptions.h"

#include <typeinfo>

namespace xelu {
namespace net {

POCO_IMPLEMENT_EXCEPTION(SSLException, Poco::Net::NetException, "SSL Exception")
POCO_IMPLEMENT_EXCEPTION(SSLContextException, SSLException, "SSL context exception")
POCO_IMPLEMENT_EXCEPTION(InvalidCertificateException, SSLException, "Invalid certficate")
POCO_IMPLEMENT_EXCEPTION(CertificateValidationException, SSLException, "Certificate validation error")
POCO_IMPLEMENT_EXCEPTION(SSLConnectionUnexpectedlyClosedException, SSLException, "SSL connection unexpectedly closed")

}  // namespace net
}  // namespace xelu
