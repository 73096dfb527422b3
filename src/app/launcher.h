// The console launcher: resolve the settings, assemble the application,
// print the banner with the upload address and its QR code, ask the browser
// to open the home page, and serve until Ctrl+C (or SIGTERM).
//
// Runs on the program's main thread; the HTTP server's accepting loop runs
// there too, request handlers on the server's worker threads.
#pragma once

#include <string>
#include <vector>

#include "app/config.h"

namespace pagelark {

// Banner lines 1-12 (before the QR code) and 13-15 (after it).
std::vector<std::string> banner_head(const AppConfig& config);
std::vector<std::string> banner_tail();

// "http://127.0.0.1:{port}/": the browser is always sent to loopback.
std::string home_address(const AppConfig& config);

// Asks the desktop to open `url`: $BROWSER when set, else xdg-open (open on
// macOS), found on PATH and started without a shell, in its own process
// group, never waited on. Any failure is ignored.
void open_browser(const std::string& url);

// The whole launcher. Returns the exit status: 0 after a normal stop and
// after a settings error ("Startup error: ..."), non-zero when anything else
// stops the start or the port cannot be used.
int main();

}  // namespace pagelark
