#include "bxprint.h"
#include "bxblocking.h"

#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <random>

#include "build_linux.h"
#include "bxapp.h"
#include "bxconfig.h"
#include "bxnet.h"
#include "bxtext.h"
#include "bxtranslate.h"

namespace vexilo {

namespace {

std::mutex print_mutex;  // one job at a time in the whole process

std::string Forward(const ArrayRow& row, const std::string& chosen, const std::string& data) {
  const std::string& host = row.at("RemoteHost");
  auto remote_name = row.find("RemoteName");
  PostResult answer;
  if (IsPlainHost(host)) {
    std::string body = "data=" + FormEncode(data) + "&printer=" +
                       FormEncode(remote_name == row.end() ? std::string() : remote_name->second);
    answer = DoFormPost("http://" + host + ":8201/print", body, 5);
  }
  if (!answer.answered) {
    LogPublic("Remote printer error");
    return "Failed to reach remote printing server";
  }
  SetPreference("last_printer", chosen);
  return answer.body;
}

bool IsBase64TextByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || c == '\r' || c == '\n';
}

}  // namespace

bool DecodePdf(const std::string& data, std::string& pdf) {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  // libsodium 1.0.18 takes some bytes above 0x7F for letters of the alphabet: text with
  // such bytes would decode to garbage instead of printing as it is.
  for (unsigned char c : data)
    if (!IsBase64TextByte(c)) return false;
  std::string bin(data.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  // A null end pointer makes the decoder fail unless it consumed the whole text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), data.data(), data.size(), "\r\n",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  bin.resize(len);
  if (bin.rfind("%PDF-", 0) != 0) return false;
  pdf = std::move(bin);
  return true;
}

std::string JobFileName(bool pdf) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::mt19937_64 gen(static_cast<uint64_t>(ns.count()));
  std::uniform_int_distribution<int> draw(0, 8887);
  return "print_" + TimeString() + "_" + std::to_string(1111 + draw(gen)) + (pdf ? ".pdf" : ".txt");
}

std::string GetPrintOutput(const std::string& status, const std::string& format, const std::string& message) {
  std::string written_status, written_message;
  if (status == "success") {
    written_status = "success";
    written_message = message;
  } else if (status == "error") {
    written_status = "error";
    written_message = Translate("Could not reach printer");
  } else if (status == "no_data") {
    written_status = "error";
    written_message = Translate("No data to print");
  } else if (status == "no_printer") {
    written_status = "error";
    written_message = Translate("No printer selected");
  }
  if (format != "json") return written_message;
  return EncodeJson({{"message", written_message}, {"status", written_status}});
}

std::string Print(const std::string& format, const std::string& data, const std::string& printer) {
  BlockingScope waits;  // for the jobs before this one, then for lpr or the other agent
  std::lock_guard<std::mutex> lock(print_mutex);
  std::string default_printer = GetPreference("default_printer");
  std::string last_printer = GetPreference("last_printer");
  std::string chosen = printer.empty() ? default_printer : printer;
  if (printer == "last_printer") chosen = last_printer;

  for (const auto& row : GetAvailablePrinters()) {
    auto name = row.find("Name");
    auto host = row.find("RemoteHost");
    if (name != row.end() && name->second == chosen && host != row.end() && !host->second.empty()) {
      return Forward(row, chosen, data);
    }
  }

  LogPublic("Print on " + chosen);
  LogPublic("Print data: " + data);
  std::string pdf;
  bool is_pdf = DecodePdf(data, pdf);
  if (data.empty()) {
    LogPublic("no data to print");
    return GetPrintOutput("no_data", format, "");
  }
  if (chosen.empty()) {
    LogPublic("no printer selected");
    return GetPrintOutput("no_printer", format, "");
  }

  std::string path = GetUserDir() + "/" + JobFileName(is_pdf);
  if (is_pdf) {
    FilePutBytesContents(path, pdf);
  } else {
    FilePutContents(path, data);
  }
  // A job file that didn't get all of its bytes (a full disk) goes: lpr then fails on it as
  // on one that couldn't be created, and a job cut short is never printed.
  struct stat written;
  if (::stat(path.c_str(), &written) == 0 && static_cast<size_t>(written.st_size) != (is_pdf ? pdf : data).size()) {
    DeleteFile(path);
  }
  std::vector<std::string> command = {"lpr", "-P", chosen};
  if (!is_pdf) {
    command.push_back("-o");
    command.push_back("raw");
  }
  command.push_back(path);
  CommandResult run = RunCommandResult(command, 20);
  // An lpr that could not be started sent nothing: that is a failure, not a success.
  bool sent = run.started && CommandText(run).find("error code") == std::string::npos;
  if (sent && chosen != last_printer) SetPreference("last_printer", chosen);
  if (!IsLocalhost()) DeleteFile(path);
  if (!sent) return GetPrintOutput("error", format, "");
  return GetPrintOutput("success", format, Translate("Sent to printer:") + " " + chosen);
}

}  // namespace vexilo
