#include "servers/xns_server.h"

void switchXnsServer() {}
