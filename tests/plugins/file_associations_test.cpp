// Files named on the command line: reading them into tracks, the start-up script and
// the hand-over of a later launch.
#include "plugins/file_associations.hpp"

#include <gtest/gtest.h>

#include "libs/track/track.hpp"

#include "support/audio_fixtures.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace sonavel {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Splits on each '\n'. Text after the last newline is dropped, so an unterminated final line is
// lost and empty input gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

class FileAssociationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each audio fixture gets its own title tag, so tests can tell tracks apart by title. text is
    // an existing file that is not audio.
    song = tagged(dir / "music" / "song.mp3", "First");
    other = tagged(dir / "music" / "other.flac", "Second");
    text = dir.write("notes.txt", "not audio");
  }

  // Creates a valid audio file at path, writes the title tag and returns the path so SetUp can
  // store it.
  static std::filesystem::path tagged(const std::filesystem::path& path, std::string title) {
    testing::make_audio(path);
    testing::TagValues values;
    values.title = std::move(title);
    testing::write_tags(path, values);
    return path;
  }

  // Runs get_tracks_from_args and returns its result and its output lines.
  std::pair<std::optional<std::vector<Track>>, std::vector<std::string>> run(std::vector<std::string> args,
                                                                             std::filesystem::path base = {}) {
    // The program path goes first, as in a real argv. The results show it is never read as a file.
    args.insert(args.begin(), "/usr/bin/sonavel");
    // The function reports through printed lines rather than the log, so stdout is captured around
    // the call and returned split into lines.
    CaptureStdout();
    auto result = get_tracks_from_args(std::move(args), base);
    return {std::move(result), lines_of(GetCapturedStdout())};
  }

  static std::vector<std::string> titles(const std::vector<Track>& tracks) {
    std::vector<std::string> out;
    for (const auto& t : tracks) out.push_back(t.title);
    return out;
  }

  testing::TempDir dir;
  std::filesystem::path song, other, text;
};

TEST_F(FileAssociationsTest, ReadsTheNamedAudioFilesInArgumentOrder) {
  // other appears twice and an option sits between the files. The result keeps argument order and
  // duplicates, and the option produces no output line.
  auto [tracks, lines] = run({other.string(), "--verbose", song.string(), other.string()});
  ASSERT_TRUE(tracks.has_value());
  EXPECT_EQ(titles(*tracks), (std::vector<std::string>{"Second", "First", "Second"}));
  EXPECT_EQ((*tracks)[0], (*tracks)[2]);  // the same file twice gives two equal tracks
  // Track paths are canonical, so they are compared against the canonical form of the fixture
  // path.
  EXPECT_EQ((*tracks)[1].path, std::filesystem::canonical(song).string());
  // The option is ignored without a message.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[file_associations] Found those valid paths: [\"" + other.string() + "\", \"" +
                          song.string() + "\", \"" + other.string() + "\"]");
}

TEST_F(FileAssociationsTest, NothingValidIsNoneButValidNonAudioIsAnEmptyList) {
  const auto upper = testing::make_audio(dir / "SONG.MP3");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool none;
  };
  // none=true means no argument was a usable path, so the result is nullopt. An existing path that
  // holds no audio gives an empty list instead. SONG.MP3 is real audio, so its exclusion shows the
  // extension check is case-sensitive.
  const Case cases[] = {
      {"no arguments", {}, true},
      {"only options", {"-v", "--x"}, true},
      {"a text file", {text.string()}, false},
      {"an upper-case extension", {upper.string()}, false},
      {"a folder", {(dir / "music").string()}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tracks, lines] = run(c.args);
    EXPECT_EQ(tracks.has_value(), !c.none);
    if (tracks) {
      EXPECT_TRUE(tracks->empty());
    }
    // Every case prints at least one line. Only the nullopt cases are checked for an empty
    // found-paths list.
    ASSERT_FALSE(lines.empty());
    if (c.none) {
      EXPECT_EQ(lines.back(), "[file_associations] Found those valid paths: []");
    }
  }
}

TEST_F(FileAssociationsTest, BadArgumentsAreReportedAndLeftOut) {
  // This file has a .flac name but text content. It exists and canonicalizes, so it fails only
  // when read as a track.
  const auto junk = dir.write("junk.flac", "this is not a flac file");
  struct Case {
    std::string arg;
    std::string line;  // expected start of the line
  };
  // Each bad argument is placed before a good file, and only the start of the line is compared
  // because OS error details vary. URI-like text fails to canonicalize; other bad paths are
  // invalid arguments. Quotes are backslash-escaped and a raw byte is printed as a \x escape. A
  // path below a regular file fails with NotADirectory.
  const std::vector<Case> cases{
      {"/music/x.mp3", "[file_associations] Invalid argument \"/music/x.mp3\": Os { code: 2, kind: NotFound"},
      {"", "[file_associations] Invalid argument \"\": Os {"},
      {"file:///music/x.mp3", "[file_associations] Failed to canonicalize path \"file:///music/x.mp3\": Os {"},
      {"c:/a.mp3", "[file_associations] Failed to canonicalize path \"c:/a.mp3\""},
      {"https://example.org/a.mp3", "[file_associations] Failed to canonicalize path"},
      {"http://", "[file_associations] Invalid argument \"http://\""},
      {"say \"hi\".mp3", "[file_associations] Invalid argument \"say \\\"hi\\\".mp3\""},
      {"caf\xE9.mp3", "[file_associations] Invalid argument \"caf\\xE9.mp3\""},
      {(text / "below.mp3").string(), "[file_associations] Invalid argument \"" + (text / "below.mp3").string() +
                                          "\": Os { code: 20, kind: NotADirectory"},
      {junk.string(), "[file_associations] Error processing track: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto [tracks, lines] = run({c.arg, song.string()});
    ASSERT_TRUE(tracks.has_value());
    EXPECT_EQ(titles(*tracks), std::vector<std::string>{"First"});  // the good file still plays
    bool found = false;
    // Every line is searched, since the bad argument's line is not the only output.
    for (const auto& line : lines) found = found || line.starts_with(c.line);
    EXPECT_TRUE(found) << ::testing::PrintToString(lines);
  }
}

// A desktop launcher passes opened files as URIs (the desktop entry's "Exec=sonavel %U").
TEST_F(FileAssociationsTest, FileUrisOfLocalFilesNameTheirFiles) {
  // The name holds a space, bytes above ASCII and a literal '%', so the URI for it below only
  // matches after percent-decoding.
  const auto spaced = tagged(dir / "music" / "a song \xC3\xBC%.ogg", "Spaced");
  const std::string base = "file://" + dir.path().string() + "/music/";
  auto [tracks, lines] = run({base + "song.mp3", "FILE://localhost" + dir.path().string() + "/music/other.flac",
                              base + "a%20song%20%C3%BC%25.ogg", "file://elsewhere.example" + song.string()});
  ASSERT_TRUE(tracks.has_value());
  EXPECT_EQ(titles(*tracks), (std::vector<std::string>{"First", "Second", "Spaced"}));
  EXPECT_EQ((*tracks)[2].path, std::filesystem::canonical(spaced).string());
  // A file on another host is not opened.
  EXPECT_TRUE(lines[0].starts_with("[file_associations] Failed to canonicalize path \"file://elsewhere.example"))
      << ::testing::PrintToString(lines);
}

TEST_F(FileAssociationsTest, RelativeNamesAreTakenAgainstTheGivenFolder) {
  // base is the temp dir, so both the plain relative name and the ./ and .. form resolve under it.
  auto [tracks, lines] = run({"music/song.mp3", "./music/../music/other.flac"}, dir.path());
  ASSERT_TRUE(tracks.has_value());
  EXPECT_EQ(titles(*tracks), (std::vector<std::string>{"First", "Second"}));
}

TEST_F(FileAssociationsTest, ThousandsOfArgumentsKeepTheirOrder) {
  std::vector<std::string> args;
  // The pattern is First, First, Second repeated 1000 times. A missing file is appended to check
  // that it costs one line and no track.
  for (int i = 0; i < 3000; ++i) args.push_back((i % 3 == 2 ? other : song).string());
  args.push_back((dir / "missing.mp3").string());
  auto [tracks, lines] = run(args);
  ASSERT_TRUE(tracks.has_value());
  ASSERT_EQ(tracks->size(), 3000u);
  for (std::size_t i = 0; i < tracks->size(); ++i) {
    // Indices where i % 3 == 2, such as 2, 5 and 8, must hold Second.
    ASSERT_EQ((*tracks)[i].title, i % 3 == 2 ? "Second" : "First") << i;
  }
  EXPECT_EQ(lines.size(), 2u);  // the missing file's line and the found-paths line
}

TEST_F(FileAssociationsTest, StartUpScriptCarriesTheQueueAndRecordsItsFiles) {
  // The script wraps the queue JSON in this exact framing, whitespace included, and the checks
  // compare against it literally.
  const std::string prefix = "\n            window.__QUORVEL_INITIAL_QUEUE = ";
  const std::string suffix = ";\n        ";
  OpenedFiles opened;

  CaptureStdout();
  // With only the program path the queue is JSON null, not an empty array.
  EXPECT_EQ(initial_queue_script({"/usr/bin/sonavel"}, opened), prefix + "null" + suffix);
  auto lines = lines_of(GetCapturedStdout());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[file_associations] Handling opened files at startup: [\"/usr/bin/sonavel\"]");
  EXPECT_EQ(lines[1], "[file_associations] Found those valid paths: []");

  CaptureStdout();
  // An existing file that is not audio gives an empty array and records nothing in opened.
  EXPECT_EQ(initial_queue_script({"/usr/bin/sonavel", text.string()}, opened), prefix + "[]" + suffix);
  GetCapturedStdout();
  EXPECT_EQ(opened.size(), 0u);

  CaptureStdout();
  const std::string script = initial_queue_script({"/usr/bin/sonavel", song.string(), other.string()}, opened);
  GetCapturedStdout();
  ASSERT_TRUE(script.starts_with(prefix + "[{\"id\":"));
  ASSERT_TRUE(script.ends_with("]" + suffix));
  // The JSON is cut out between prefix and suffix, parsed as tracks, and then dumped again to show
  // the script's form is compact.
  const std::string json = script.substr(prefix.size(), script.size() - prefix.size() - suffix.size());
  const auto parsed = shell::Json::parse(json).get<std::vector<Track>>();
  EXPECT_EQ(titles(parsed), (std::vector<std::string>{"First", "Second"}));
  EXPECT_EQ(json, shell::Json(parsed).dump());  // compact: no blanks or line breaks

  // Exactly the queued files are recorded for the stream server, by their ids.
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened.path_of(parsed[0].id), std::filesystem::canonical(song).string());
  EXPECT_EQ(opened.path_of(parsed[1].id), std::filesystem::canonical(other).string());
}

TEST_F(FileAssociationsTest, PluginCarriesTheScriptAndHandsTheStartUpFilesToTheApp) {
  auto opened = std::make_shared<OpenedFiles>();
  CaptureStdout();
  const std::string script = initial_queue_script({"/usr/bin/sonavel", song.string()}, *opened);
  GetCapturedStdout();
  // The plugin carries the script unchanged as its init script and has no commands. Adding it
  // places the given OpenedFiles in app state.
  const auto plugin = plugins::file_associations_plugin(script, opened);
  EXPECT_EQ(plugin.name, "file_associations");
  EXPECT_EQ(plugin.init_script, script);
  EXPECT_TRUE(plugin.commands.empty());

  testing::FakeApp app;
  ASSERT_TRUE(app.add_plugin(plugin));
  // The registry is keyed by generate_track_id of the file, the same id the queued tracks carry.
  const auto registry = OpenedFiles::of(app);
  ASSERT_EQ(registry->size(), 1u);
  auto id = generate_track_id(song);
  ASSERT_TRUE(id);
  EXPECT_EQ(registry->path_of(*id), std::filesystem::canonical(song).string());
  EXPECT_EQ(OpenedFiles::of(app), registry);  // one registry per app
}

class SecondLaunchTest : public FileAssociationsTest {
 protected:
  // Every hand-over test starts with a window labelled main, which on_second_instance needs to
  // deliver the queue.
  void SetUp() override {
    FileAssociationsTest::SetUp();
    shell::WindowOptions options;
    options.label = "main";
    ASSERT_TRUE(app.create_window(options).has_value());
  }
  // cwd is the later launch's folder. Relative arguments resolve against it, and it defaults to
  // "/".
  std::vector<std::string> hand_over(std::vector<std::string> args, std::string cwd = "/") {
    args.insert(args.begin(), "/usr/bin/sonavel");
    CaptureStdout();
    on_second_instance(app, std::move(args), std::move(cwd));
    return lines_of(GetCapturedStdout());
  }
  testing::FakeApp app;
};

TEST_F(SecondLaunchTest, SendsTheTracksToThePageInArgumentOrder) {
  // Relative names are taken against the later launch's folder.
  const auto lines = hand_over({"music/other.flac", song.string()}, dir.path().string());
  const auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "PlaybackStart");
  // The single PlaybackStart event carries the tracks as a JSON array.
  const auto tracks = events[0].payload.get<std::vector<Track>>();
  EXPECT_EQ(titles(tracks), (std::vector<std::string>{"Second", "First"}));

  // There are three lines: the received argv, a middle line not checked here, and the queue sent
  // to the UI with resolved absolute paths.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[file_associations] Handling opened files from command line arguments: "
                      "[\"/usr/bin/sonavel\", \"music/other.flac\", \"" + song.string() + "\"]");
  EXPECT_EQ(lines[2], "[file_associations] Sending queue to UI: [\"" + other.string() + "\", \"" + song.string() +
                          "\"]");

  // The handed-over files are recorded, so the stream server can serve them.
  const auto opened = OpenedFiles::of(app);
  EXPECT_EQ(opened->size(), 2u);
  for (const auto& track : tracks) EXPECT_EQ(opened->path_of(track.id), track.path);
}

TEST_F(SecondLaunchTest, NothingToPlayOrNowhereToPlayIt) {
  // A missing file and a regular file written with a trailing slash both fail. Nothing is sent and
  // nothing is recorded, and the last line says so.
  auto lines = hand_over({(dir / "missing.mp3").string(), text.string() + "/"});
  EXPECT_EQ(lines.back(), "[file_associations] No tracks found in opened files, do nothing");
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(OpenedFiles::of(app)->size(), 0u);

  // An existing file that is not audio: the page still gets an (empty) queue.
  hand_over({text.string()});
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].payload, shell::Json::array());

  // A fresh app has no window, so the found track cannot be delivered and no event is emitted.
  testing::FakeApp no_window;
  CaptureStdout();
  on_second_instance(no_window, {"/usr/bin/sonavel", song.string()}, "/");
  lines = lines_of(GetCapturedStdout());
  EXPECT_EQ(lines.back(), "[file_associations] Main window not created, cannot open the files...");
  EXPECT_TRUE(no_window.events().empty());
}

}  // namespace
}  // namespace sonavel
