// The XNS server of Xbox media players.
#pragma once

void switchXnsServer();
