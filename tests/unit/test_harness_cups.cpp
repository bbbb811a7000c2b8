// The private CUPS scheduler of the test support library, driven by the real CUPS tools.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace vexilo::test {
namespace {

// A one-page PDF with a correct cross-reference table, so the filters take it as it is.
std::string SmallPdf() {
  // The four objects are numbered 1 to 4 by their place in this list, and the references such as
  // "2 0 R" and "4 0 R" depend on that order, so inserting or reordering objects needs the
  // references renumbered.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << >> >>",
      "<< /Length 23 >>\nstream\n0 0 1 rg 10 10 50 50 re f\nendstream",
  };
  // Every offset in the cross-reference table is measured from the first byte of this header, so a
  // change to the header shifts all of them; the loop below measures them afresh and stays
  // correct.
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the "N 0 obj" line; the
    // first object's offset is therefore the header's length.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  // The table starts at object 0 and has objects.size() + 1 entries, 5 here. Entry 0 is the head
  // of the free list, with generation 65535.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    const std::string number = std::to_string(offset);
    // Each entry is ten zero-padded digits plus " 00000 n \n", 20 bytes in all, the same width as
    // entry 0. An offset of 15 becomes "0000000015 00000 n ".
    pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  // startxref carries the byte position of the "xref" keyword recorded above, and /Size repeats
  // the entry count.
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// 768 bytes: the values 0 to 255 in order, three times over, so NUL, CR, LF and 0xFF all appear in
// the middle of the data.
std::string EveryByte() {
  std::string bytes;
  for (int round = 0; round < 3; ++round) {
    for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
  }
  return bytes;
}

// Each test gets a new scheduler and temporary folder. Members are built in declaration order, so
// the scheduler starts before the folder exists.
class HarnessCups : public ::testing::Test {
 protected:
  // The real lpr, addressed to this scheduler only through CUPS_SERVER.
  ProcessResult Lpr(const std::string& queue, const std::string& content, bool raw) {
    // The counter gives every job file its own name (job1, job2, ...), so writing one payload
    // never replaces the file of an earlier lpr.
    const std::string file = files_.path() + "/job" + std::to_string(++files_written_);
    WriteFile(file, content);
    std::vector<std::string> argv = {"lpr", "-P", queue};
    // With "-o raw" the file is queued as it is, with no filter chain, which is what the
    // byte-for-byte comparisons rely on.
    if (raw) argv.insert(argv.end(), {"-o", "raw"});
    argv.push_back(file);
    return RunProcess(argv, cups_.Env());
  }

  PrivateCups cups_;
  TempDir files_;
  int files_written_ = 0;
};

TEST_F(HarnessCups, SchedulerAnswersOnItsOwnSocket) {
  ASSERT_TRUE(cups_.ok());
  // server() must stay short enough to fit a Unix socket path, whose sun_path field holds 108
  // bytes on Linux.
  EXPECT_LT(cups_.server().size(), 108u);
  const auto status = RunProcess({"lpstat", "-r"}, cups_.Env());
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, "scheduler is running\n");
}

TEST_F(HarnessCups, RawQueueDeliversEveryByteInOrder) {
  ASSERT_TRUE(cups_.ok());
  cups_.AddRawQueue("RAWQ");
  const std::vector<std::string> payloads = {
      EveryByte(),
      std::string("^XA\x00\xFF\r\n^FO50,50^FDlabel^FS^XZ\x00", 29),
      std::string(200000, '\xFF') + std::string(1, '\0') + "tail",
  };
  for (size_t i = 0; i < payloads.size(); ++i) {
    const auto result = Lpr("RAWQ", payloads[i], true);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // One job at a time keeps the arrival order equal to the submission order.
    ASSERT_EQ(cups_.Jobs("RAWQ", i + 1).size(), i + 1);
  }
  const auto jobs = cups_.Jobs("RAWQ", payloads.size());
  ASSERT_EQ(jobs.size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    // The sizes are compared first so that a failure reports the lengths. The content check uses
    // EXPECT_TRUE on == so that a mismatch does not print 200 KB of binary data.
    EXPECT_EQ(jobs[i].size(), payloads[i].size()) << "job " << i;
    EXPECT_TRUE(jobs[i] == payloads[i]) << "job " << i << " differs";
  }
}

TEST_F(HarnessCups, PdfQueueReceivesThePdf) {
  ASSERT_TRUE(cups_.ok());
  cups_.AddPdfQueue("PDFQ");
  const auto result = Lpr("PDFQ", SmallPdf(), false);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto jobs = cups_.Jobs("PDFQ");
  ASSERT_EQ(jobs.size(), 1u);
  const auto& job = jobs[0];
  // The received job may start with the PDF or carry it after a leading line, so both positions
  // are accepted; the failure message shows only the first 200 bytes.
  EXPECT_TRUE(job.rfind("%PDF-", 0) == 0 || job.find("\n%PDF-") != std::string::npos) << job.substr(0, 200);
}

TEST_F(HarnessCups, DisabledQueueKeepsItsJob) {
  ASSERT_TRUE(cups_.ok());
  cups_.AddRawQueue("RAWQ");
  cups_.AddDisabledQueue("OFFQ");
  // The environment is built by hand here: CUPS_SERVER plus LANG=C and an empty LC_ALL, so lpstat
  // prints the English wording matched below.
  const auto listing = RunProcess({"lpstat", "-p"}, {{"CUPS_SERVER", cups_.server()}, {"LANG", "C"}, {"LC_ALL", ""}});
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  EXPECT_NE(listing.out.find("printer OFFQ disabled"), std::string::npos) << listing.out;
  // The two spaces after "idle." are part of lpstat's output and must stay in the pattern.
  EXPECT_NE(listing.out.find("printer RAWQ is idle.  enabled"), std::string::npos) << listing.out;

  const auto result = Lpr("OFFQ", "held", true);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // lpr succeeded, so the job was accepted, yet nothing arrives within 500 ms because the queue is
  // disabled.
  EXPECT_TRUE(cups_.Jobs("OFFQ", 1, std::chrono::milliseconds(500)).empty());
}

TEST_F(HarnessCups, StoppedSchedulerRefusesJobs) {
  cups_.AddRawQueue("RAWQ");
  // The queue is added while the scheduler still runs, so the failure below comes from the stopped
  // scheduler and not from an unknown queue.
  cups_.Stop();
  EXPECT_FALSE(cups_.ok());
  const auto result = Lpr("RAWQ", "late", true);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(cups_.JobCount("RAWQ"), 0u);
}

TEST(HarnessCupsInstances, TwoSchedulersKeepTheirJobsApart) {
  PrivateCups first;
  PrivateCups second;
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  // Distinct servers are what let both instances use the queue name RAWQ without mixing jobs.
  ASSERT_NE(first.server(), second.server());
  first.AddRawQueue("RAWQ");
  second.AddRawQueue("RAWQ");
  TempDir files;
  WriteFile(files.path() + "/a", "for the first");
  const auto result = RunProcess({"lpr", "-P", "RAWQ", "-o", "raw", files.path() + "/a"}, first.Env());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // Only the scheduler named by first.Env() receives the job; the same queue name on the second
  // scheduler stays empty.
  EXPECT_EQ(first.Jobs("RAWQ"), std::vector<std::string>{"for the first"});
  EXPECT_EQ(second.JobCount("RAWQ"), 0u);
}

}  // namespace
}  // namespace vexilo::test
