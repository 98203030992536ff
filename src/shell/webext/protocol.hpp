#pragma once
// What the web-process extension and the window say to each other about replies
// fetched out of band (shell/bulk.hpp). Shared by both sides; no code.
namespace shell::webext {

// The file name of the extension; the window looks for it to find its folder.
inline constexpr const char kFileName[] = "libsonavel-webext.so";

// Extension -> window: fetch the payload with this one-time id. Parameters "(s)".
inline constexpr const char kTake[] = "sonavel.bulk.take";
// Window -> extension, the reply: the payload, "(th)": the length of its text and the
// index of its sealed memory file in the reply's descriptor list; the file holds the
// text and a NUL after it.
inline constexpr const char kPayload[] = "sonavel.bulk.payload";
// Window -> extension, the reply: the same for a payload that holds a packed list of
// records (shell/unpack_script.hpp), which the extension unpacks for the page.
inline constexpr const char kPackedPayload[] = "sonavel.bulk.packed-payload";
// Window -> extension, the reply: refused, "(s)": the reason.
inline constexpr const char kRefused[] = "sonavel.bulk.refused";

// The page's function: __SONAVEL_BULK__(id, callback(error, value)). It carries a
// `version` number; the page uses it only when it knows that version.
inline constexpr const char kPageFunction[] = "__SONAVEL_BULK__";
inline constexpr int kVersion = 1;

// Local files opened for the page (the asset protocol's "open" command).
// Extension -> window: the file with this one-time id. Parameters "(s)".
inline constexpr const char kTakeFile[] = "sonavel.file.take";
// Window -> extension, the reply: "(th)": the file's size when opened and the index of
// its read-only descriptor in the reply's descriptor list. A refusal is kRefused.
inline constexpr const char kFile[] = "sonavel.file.payload";
// The page's function: __SONAVEL_FILE__(id, callback(error, url)): a URL the page's
// media elements play the file from (shell/webext/file_source.hpp); its `release(url)`
// closes the file again. Versioned like kPageFunction.
inline constexpr const char kFilePageFunction[] = "__SONAVEL_FILE__";
inline constexpr int kFileVersion = 2;

}  // namespace shell::webext
