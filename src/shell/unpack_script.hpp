#pragma once
// The page's unpacking of a packed list of records (JsonText::packed), as the text of
// one JavaScript function expression: the bridge script uses it for a packed value in
// a reply, the web-process extension for a packed payload fetched out of band.
#include <string_view>

namespace shell {

// function (packed) -> records. A packed list is { keys, shared, rows, texts }: each
// row the values in key order, a shared column the number of its text in texts (or a
// list of such numbers). Gives the records, key for key, each shared text one string
// for all the records that hold it. Anything else is handed back as it is.
inline constexpr std::string_view kUnpackFunction = R"JS(function (packed) {
    if (!packed || !Array.isArray(packed.keys) || !Array.isArray(packed.rows) || !Array.isArray(packed.texts) ||
        !Array.isArray(packed.shared)) return packed;
    var keys = packed.keys, rows = packed.rows, texts = packed.texts;
    var width = keys.length, shared = [];
    for (var k = 0; k < width; k++) shared.push(packed.shared.indexOf(k) >= 0);
    var records = new Array(rows.length);
    for (var i = 0; i < rows.length; i++) {
      var row = rows[i], record = {};
      for (var j = 0; j < width; j++) {
        var value = row[j];
        if (shared[j] && value !== null) {
          if (Array.isArray(value)) for (var m = 0; m < value.length; m++) value[m] = texts[value[m]];
          else value = texts[value];
        }
        record[keys[j]] = value;
      }
      records[i] = record;
    }
    return records;
  })JS";

}  // namespace shell
