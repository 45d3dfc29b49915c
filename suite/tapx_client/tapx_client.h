// Client of the JTAG server. Every call returns a TAPX_ERROR; 0 is success.
#pragma once

typedef unsigned TAPX_ERROR;

// The server's text for the last error of this client, for results 43 and 50
// (it names the application that holds the device); null when there is none.
const char* tapx_get_error_info();
