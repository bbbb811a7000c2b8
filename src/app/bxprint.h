// Printing: the print job, its result text, the printer list with its cache, and the
// printers of other agents on the network.
#pragma once

#include <string>

#include "bxjson.h"

namespace vexilo {

// One print job, under the print lock; the answer text for the caller.
std::string Print(const std::string& format, const std::string& data, const std::string& printer);
std::string GetPrintOutput(const std::string& status, const std::string& format, const std::string& message);

// True when data is standard Base64 (CR and LF skipped) of bytes that begin with "%PDF-";
// the decoded bytes then go to pdf.
bool DecodePdf(const std::string& data, std::string& pdf);
std::string JobFileName(bool pdf);

// The current list; refreshed when empty. Without ask_remote, an empty cache gives the
// local queues only and stays empty.
Array GetAvailablePrinters(bool ask_remote = true);
// The same, for a caller that has just asked GetUserDir and passes its answer along.
Array GetAvailablePrintersIn(const std::string& user_dir, bool ask_remote);
Array GetAvailablePrintersLinux();
void LoadPrintersCacheFromFile();
void SavePrintersCacheToFile();
void ResetPrintersCacheFile();
void ClearAvailablePrintersCache();

// Appends the remote rows of every agent named in "remote_servers" to rows.
void GetAvailableRemotePrinters(Array& rows);
void DetectRemoteHosts();
std::vector<std::string> SplitRemoteServers(const std::string& text);
// A "remote_servers" entry is used in an address only when it is a plain host name, an
// IPv4 address or a bracketed IPv6 address.
bool IsPlainHost(const std::string& entry);

}  // namespace vexilo
