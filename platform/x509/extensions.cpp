#include "platform/x509/x509.h"
