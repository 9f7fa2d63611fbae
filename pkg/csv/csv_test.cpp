// CSV cells as a spreadsheet program reads them: quoting, inert formulas, the download's name.
#include "pkg/csv/csv.h"

#include <gtest/gtest.h>

namespace pkg::csv {
namespace {

TEST(CsvCell, QuotesAndDefusesFormulas) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"中文反馈", "中文反馈"},
      {"12", "12"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\rinside", "\"cr\rinside\""},
      {"=1+1", "'=1+1"},
      {"+86 138", "'+86 138"},
      {"-", "'-"},
      {"-2", "'-2"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tcmd", "'\tcmd"},
      {"\rcmd", "\"'\rcmd\""},
      {"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
      {"a=b", "a=b"},
      {" =x", " =x"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendCell(out, c.in);
    EXPECT_EQ(out, c.out) << "cell " << c.in;
  }
}

TEST(CsvRow, CommaSeparatedWithCrlf) {
  std::string out(kBOM);
  AppendRow(out, {"ID", "内容"});
  AppendRow(out, std::vector<std::string>{"1", "a,b", "", "=x"});
  EXPECT_EQ(out, "\xEF\xBB\xBFID,内容\r\n1,\"a,b\",,'=x\r\n");
}

TEST(CsvDisposition, AsciiFallbackAndUtf8Name) {
  EXPECT_EQ(Disposition("feedbacks.csv", "反馈.csv"),
            "attachment; filename=\"feedbacks.csv\"; filename*=UTF-8''%E5%8F%8D%E9%A6%88.csv");
  // Nothing in the value can end the quoted name or start another header.
  EXPECT_EQ(Disposition("a\"b\\c\r\n.csv", "a b;\".csv"),
            "attachment; filename=\"a_b_c__.csv\"; filename*=UTF-8''a%20b%3B%22.csv");
}

}  // namespace
}  // namespace pkg::csv
