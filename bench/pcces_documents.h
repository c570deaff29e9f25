// The eTender file and the PCCES dictionary of the diagnostics benchmarks, at the analysis limits:
// 5,000 pay items against 20,000 records, each item finding candidates through its code, its name
// and its name's prefix (one in five an exact match, the others normalised or text hints; every
// name shares its first two characters with every record, so each prefix lookup runs over its
// cap).
#pragma once

#include <string>

namespace bench::pcces {

inline constexpr int kItems = 5000;
inline constexpr int kRecords = 20000;

inline std::string Code(int i) {
  std::string code = "0";
  code += std::to_string(3000000000 + i);
  return code;
}

inline std::string Name(int i) {
  return "工項" + std::to_string(i / 100) + "-混凝土澆置與養護第" + std::to_string(i) + "號";
}

inline const std::string& Dictionary() {
  static const std::string doc = [] {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<NewDataSet>\n";
    for (int i = 0; i < kRecords; ++i) {
      out += "  <mrsbaseA><pccesCode>" + Code(i) + "</pccesCode><cName>" + Name(i) +
             "</cName><unitName>M3</unitName></mrsbaseA>\n";
    }
    return out + "</NewDataSet>\n";
  }();
  return doc;
}

inline const std::string& ETender() {
  static const std::string doc = [] {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ETenderSheet xmlns=\"http://pcstd.pcc.gov.tw/2003/eTender\" "
        "documentType=\"budget\">\n<DetailList>\n";
    for (int i = 0; i < kItems; ++i) {
      const int r = i * 4;
      // Every fifth item is exact; the others differ in case, spacing or unit.
      const std::string unit = i % 5 == 0 ? "M3" : i % 5 == 1 ? "m3" : "式";
      out += "  <PayItem refItemCode=\"" + Code(r) + "\"><Description language=\"zh-TW\">" +
             Name(r) + "</Description><Unit>" + unit +
             "</Unit><Quantity>12.5</Quantity><Price>100</Price><Amount>1250</Amount></PayItem>\n";
    }
    return out + "</DetailList>\n</ETenderSheet>\n";
  }();
  return doc;
}

}  // namespace bench::pcces
