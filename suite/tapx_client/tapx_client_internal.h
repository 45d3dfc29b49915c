// The client's own bookkeeping, shared by its sources (and by tests that
// stand in for the server's answers).
#pragma once

// Sets the text tapx_get_error_info returns; null clears it.
void tapx_set_error_info(const char* text);
