#include "automation/input_ops.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "automation/input_tool.h"
#include "core/json_util.h"
#include "core/short_texts.h"

namespace ruzo::automation {
namespace {

using nlohmann::json;

// Sent with `kp:`; compared after normalisation, so "enter" and "escape"
// never match (they arrive as "return" and "esc").
constexpr std::array<std::string_view, 28> NAMED_KEYS = {
    "arrow-down", "arrow-left", "arrow-right", "arrow-up", "delete", "end",   "enter",
    "esc",        "escape",     "f1",          "f2",       "f3",     "f4",    "f5",
    "f6",         "f7",         "f8",          "f9",       "f10",    "f11",   "f12",
    "fwd-delete", "home",       "page-down",   "page-up",  "return", "space", "tab",
};

constexpr std::array<std::string_view, 5> MODIFIERS = {"fn", "cmd", "alt", "ctrl", "shift"};
// The modifier names a hotkey takes, with the other names that mean them.
constexpr std::string_view KNOWN_MODIFIERS_TEXT =
    "cmd (or command), ctrl (or control), alt (or option), shift and fn";

// Unicode scalar values in valid UTF-8 (the JSON reader refuses the rest).
size_t scalar_count(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// A control character no key types: C0 other than tab, newline and CR,
// DEL, and C1 (U+0080 to U+009F, two bytes in UTF-8: C2 80 to C2 9F). The
// tool would type a C1 character as any other, and a terminal acts on it.
// Answers the character's length in bytes where one starts at `at`, else 0.
size_t untypable_at(std::string_view text, size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F) return 1;
  if (byte == 0xC2 && at + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

// Refuses a text holding a character no key types, naming the first one,
// before anything is typed.
Result<void> check_typable(std::string_view text) {
  for (size_t at = 0; at < text.size(); ++at) {
    const size_t length = untypable_at(text, at);
    if (length == 0) continue;
    if (text[at] == '\0') return fail("the text holds a NUL character, which cannot be typed");
    const unsigned cp = length == 1 ? static_cast<unsigned char>(text[at])
                                    : static_cast<unsigned char>(text[at + 1]);
    char code[8];
    std::snprintf(code, sizeof code, "U+%04X", cp);
    return fail("the text holds the control character " + std::string(code) +
                ", which cannot be typed");
  }
  return {};
}

std::string point(int64_t x, int64_t y) {
  return std::to_string(x) + "," + std::to_string(y);
}

std::mutex g_pages_mutex;
std::weak_ptr<desktop::App> g_pages;

// What a wait on one of our pages counts: the key presses it has taken, or
// its mouse button presses and releases.
enum class Counted { Keys, Buttons };

uint64_t taken_of(const desktop::PageKeys& page, Counted counted) {
  return counted == Counted::Keys ? page.count : page.buttons;
}

std::optional<uint64_t> handed_of(const desktop::PageKeys& page, Counted counted) {
  return counted == Counted::Keys ? page.handed : page.buttons_handed;
}

// What the document named `page` had taken as it went, as it said then in
// the answer `count`; nothing where it could not say it. A document
// restored from the back/forward cache keeps its name and may go again:
// its newest going message holds all it took, the older ones only what it
// had taken when it was first left.
std::optional<uint64_t> left_of(const desktop::PageKeys& count, uint64_t page, Counted counted) {
  for (auto left = count.gone.rbegin(); left != count.gone.rend(); ++left) {
    if (left->page == page) return counted == Counted::Keys ? left->keys : left->buttons;
  }
  return std::nullopt;
}

// When a request came to the bridge: what "after the request came" means
// for the page it is typed or clicked into. Handed from the bridge down to
// the operation that watches the page, as an argument all the way.
using Came = std::chrono::steady_clock::time_point;

// For each page, by window label and what is counted, how many more its
// window had handed it than it had taken when it was last seen to have
// taken every one it was going to take: events one count leaves out and
// the other does not (keys a frame inside the page took, keys the two name
// differently). Learnt only when no other run of ours sends any; none for
// a page not seen yet. Under g_pages_mutex.
std::map<std::pair<std::string, Counted>, int64_t> g_apart;

int64_t lag_of(const desktop::PageKeys& page, Counted counted) {
  return static_cast<int64_t>(*handed_of(page, counted)) -
         static_cast<int64_t>(taken_of(page, counted));
}

int64_t apart_of(const std::string& label, Counted counted) {
  std::lock_guard lock(g_pages_mutex);
  const auto known = g_apart.find({label, counted});
  return known == g_apart.end() ? 0 : known->second;
}

void note_apart(const std::string& label, Counted counted, int64_t apart) {
  std::lock_guard lock(g_pages_mutex);
  g_apart[{label, counted}] = apart;
}

void forget_apart(const std::string& label) {
  std::lock_guard lock(g_pages_mutex);
  g_apart.erase({label, Counted::Keys});
  g_apart.erase({label, Counted::Buttons});
}

std::shared_ptr<desktop::App> typing_pages() {
  std::lock_guard lock(g_pages_mutex);
  return g_pages.lock();
}

// How long one question to a page may wait for its answer. A page whose
// main thread is busy answers late: an unanswered question only means the
// page is busy, not that it stopped taking input.
constexpr std::chrono::milliseconds KEY_COUNT_ANSWER{1000};

// How long, at most, a turn waits for keys of the runs before it to reach
// the page: the tool waits for the turn's answer only so long, and the
// whole run must fit in its limit.
constexpr std::chrono::milliseconds KEYS_CATCH_UP{4000};

// A page of ours that keys or a click go to, and what it had taken before
// them.
struct PageWatch {
  std::shared_ptr<desktop::App> app;
  std::string label;
  Counted counted = Counted::Keys;
  // The count once the page has taken everything handed to it before the
  // run, and the count it gave then, in the document the page named
  // `page` as it gave it.
  uint64_t before = 0;
  uint64_t seen = 0;
  uint64_t page = 0;
  // What the window had handed the page then, where it counts that.
  std::optional<uint64_t> handed;
  // Of a click: the presses and releases the other windows of ours had
  // been handed then, where that is counted.
  std::optional<uint64_t> elsewhere;
  // The last load the window had heard its page commit then: a later one
  // is the page going, whichever document answers.
  std::optional<std::chrono::steady_clock::time_point> committed;
};

// The presses and releases windows of ours other than the page's own had
// been handed, where that is counted: a press the page's window was
// handed is never counted here, whatever became of its page since.
std::optional<uint64_t> elsewhere_of(const desktop::PageKeys& count) {
  if (!count.buttons_anywhere || !count.buttons_to_window ||
      *count.buttons_to_window > *count.buttons_anywhere) {
    return std::nullopt;
  }
  return *count.buttons_anywhere - *count.buttons_to_window;
}

// The count of the page in window `label` before keys or a click go to
// it, asked once no other run of ours sends any. Keys or clicks sent
// before may still be on their way into the page (the engine hands them
// on one by one, the page's main thread taking its time), so the count is
// taken once the page has taken every one its window had handed it, as
// far as the two counts are known to agree. Events handed of which the
// page takes none for KEYS_STALL are ones the two counts see differently,
// learnt as such; ones the page is still taking at KEYS_CATCH_UP, or had
// still to take when it stopped answering, are counted as on their way.
// Where the window does not count what it hands on, the count is taken
// where it stands still from one answer to the next. A page that answers
// no count question for `silent_for` fails with `silent`: what reaches it
// could never be vouched for. Nothing to watch when the window went, or,
// for keys, when the focus is in a frame inside the page.
//
// `went_since`, where given: the page the request was made for is the one
// there when it came, then. One that went since (a document of the window
// said so since, the window heard a load committed since, or the answers
// come from another document than before) fails the watch with `went`:
// what is typed or clicked after would go to a page the caller never saw.
// The commit counts apart from the going message: a new document may
// answer before its predecessor's going message has come.
Result<std::optional<PageWatch>> watch_page(
    std::shared_ptr<desktop::App> app, std::string label, Counted counted,
    std::chrono::milliseconds silent_for, const std::string& silent,
    std::optional<std::chrono::steady_clock::time_point> went_since = std::nullopt,
    const std::string& went = {}) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto moved = start;
  // The count of the last answer, where there was one for this document
  // (a plain pair: the compiler cannot follow an optional here).
  bool answered = false;
  uint64_t last = 0;
  uint64_t page = 0;
  // What the last answer says is still on its way into the page.
  uint64_t on_the_way = 0;
  std::optional<uint64_t> handed;
  std::optional<uint64_t> elsewhere;
  std::optional<Clock::time_point> committed;
  const auto from = [&](uint64_t before, uint64_t seen) {
    return std::optional<PageWatch>{PageWatch{std::move(app), std::move(label), counted, before,
                                              seen, page, handed, elsewhere, committed}};
  };
  while (true) {
    const auto count = app->page_key_count(label, KEY_COUNT_ANSWER);
    const auto now = Clock::now();
    if (count) {
      // Keys into a frame inside the page reach no listener of ours.
      if (counted == Counted::Keys && count->focus_in_frame) return std::optional<PageWatch>{};
      if (went_since &&
          ((answered && count->page != page) ||
           (count->committed && *count->committed >= *went_since) ||
           std::any_of(count->gone.begin(), count->gone.end(),
                       [&](const desktop::PageLeft& left) { return left.when >= *went_since; }))) {
        return fail(went);
      }
      // A page loaded anew since the last answer counts afresh.
      if (answered && count->page != page) answered = false;
      page = count->page;
      handed = handed_of(*count, counted);
      elsewhere = elsewhere_of(*count);
      committed = count->committed;
      const uint64_t taken = taken_of(*count, counted);
      const bool still = answered && last == taken;
      if (answered && !still) moved = now;
      answered = true;
      last = taken;
      if (!handed_of(*count, counted)) {
        if (still || now - start >= KEYS_STALL) return from(taken, taken);
        continue;
      }
      const int64_t lag = lag_of(*count, counted);
      const int64_t apart = apart_of(label, counted);
      // No other run of ours sends any now: a lag at or below the one known
      // is a page that has taken all it will take.
      if (lag <= apart || now - moved >= KEYS_STALL) {
        note_apart(label, counted, lag);
        return from(taken, taken);
      }
      on_the_way = static_cast<uint64_t>(lag - apart);
      if (now - start >= KEYS_CATCH_UP) return from(taken + on_the_way, taken);
    } else {
      if (!app->exists(label)) return std::optional<PageWatch>{};
      if (answered && now - start >= KEYS_STALL) return from(last + on_the_way, last);
      if (!answered && now - start >= silent_for) return fail(silent);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The page the run's keys will reach and its count before them, asked
// once the run holds the typing turn; nothing to watch when the run's
// receiver, the X window the tool found its keys go to, is no window of a
// page of ours, or its window went. The receiver decides, not which
// window the toolkit holds active at that instant: while another client
// grabs the keyboard, even for a moment, none of ours is active, yet the
// keys come to the receiver once the grab ends. The keys of a run that
// had the turn before may still be on their way (watch_page). A page that
// loaded anew since the request came at `asked` (the tool may take a
// while to reach its turn, a busy page to answer) fails the run with
// nothing typed: the keys would go to a page the caller never saw.
Result<std::optional<PageWatch>> watch_keys(std::optional<uint64_t> receiver,
                                            std::chrono::steady_clock::time_point asked) {
  std::shared_ptr<desktop::App> app = typing_pages();
  if (!app || !receiver) return std::optional<PageWatch>{};
  auto label = app->own_page_of_window(*receiver);
  if (!label) return std::optional<PageWatch>{};
  const std::string silent = "the page in window " + *label +
                             " did not say how many keys it had taken for " +
                             duration_text(KEYS_STALL) + "; nothing was typed";
  const std::string went = "the page in window " + *label +
                           " loaded anew after the request came, before its first key; nothing "
                           "was typed: look before typing again";
  // The run holds the typing turn meanwhile, which its tool gives up
  // waiting for within seconds.
  return watch_page(std::move(app), std::move(*label), Counted::Keys, KEYS_STALL, silent, asked,
                    went);
}

// What a wait on a page says when it ends without every key or click
// taken: the wait ran out (`why`), or the page loaded anew after it had
// taken `taken`, as it said in going (`known`), or at least `taken` where
// its going message never came.
struct MissingTexts {
  std::function<std::string(uint64_t taken, const std::string& why)> ran_out;
  std::function<std::string(uint64_t taken, bool known)> loaded_anew;
};

// The texts of a wait for `keys` keys. Every key was typed and the rest
// may still come, so they say not to type them again; a page replaced
// meanwhile has the rest gone to the new one or nowhere.
MissingTexts keys_missing(const std::string& label, uint64_t keys) {
  return MissingTexts{
      [label, keys](uint64_t taken, const std::string& why) {
        if (keys == 1) {
          return "the key was typed; the page in window " + label +
                 " had not taken it when the wait for it ended (" + why +
                 "), and it may still arrive: do not type it again";
        }
        return "all " + std::to_string(keys) + " keys were typed; the page in window " + label +
               " had taken " + std::to_string(taken) + " of them when the wait for them ended (" +
               why + "), and the other " + std::to_string(keys - taken) +
               " may still arrive: do not type them again";
      },
      [label, keys](uint64_t taken, bool known) {
        if (!known) {
          return "the page in window " + label + " loaded anew after it had taken at least " +
                 std::to_string(taken) + " of " + std::to_string(keys) +
                 " keys; how many more it took is not known, and the others "
                 "went to the new page or nowhere: look before typing them again";
        }
        return "the page in window " + label + " loaded anew after it had taken " +
               std::to_string(taken) + " of " + std::to_string(keys) + " keys; the other " +
               std::to_string(keys - taken) +
               " went to the new page or nowhere: look before typing them again";
      }};
}

// How long a wait on a page whose successor has answered gives the old
// page's going message to come (it may reach the window after the new
// page's first answer), within the wait's own limit.
constexpr std::chrono::milliseconds LEFT_SAID_WAIT{2000};

// Waits until the watched page has taken `events` more than before, while
// its count keeps moving (see input_ops.h), from `since` on. A page loaded
// anew ends the wait: with ok when the page before had taken them all (an
// Enter that submits and navigates was delivered), as it said in going,
// else with what it said it had taken. Its going message may reach the
// window after its successor's first answer: it is given LEFT_SAID_WAIT to
// come, within KEYS_LIMIT; where it never comes, the last count seen is
// only what the page took at least, and the error says so. Only time in
// which the page answered counts towards KEYS_STALL: a page that does not
// answer is busy, and what it has not taken yet may well be taken in its
// next free moment.
Result<void> await_page(const std::optional<PageWatch>& watch, uint64_t events,
                        const MissingTexts& texts, std::chrono::steady_clock::time_point since) {
  if (!watch || events == 0) return {};
  using Clock = std::chrono::steady_clock;
  // Since when the page has answered every question with its count
  // standing still.
  auto still = Clock::now();
  uint64_t last = watch->seen;
  // What the run sent that the page has taken, as far as the count says.
  const auto taken = [&](uint64_t count) {
    return std::min(count > watch->before ? count - watch->before : 0, events);
  };
  // A start the watch counted with events of an earlier run still on their
  // way into the page (watch_page) is what the page had taken at most
  // before the run: where some of those never came, the page took more of
  // the run's own than the count from that start says, so that count is
  // only what it took at least, never the whole of it.
  const bool start_exact = watch->before == watch->seen;
  const auto loaded_anew = [&](uint64_t held, bool known) -> Result<void> {
    forget_apart(watch->label);
    if (taken(held) >= events) return {};
    return fail(texts.loaded_anew(taken(held), known && start_exact));
  };
  // Since when the watched page's successor has answered, its going
  // message not yet come.
  std::optional<Clock::time_point> successor_since;
  while (true) {
    const auto count = watch->app->page_key_count(watch->label, KEY_COUNT_ANSWER);
    const auto now = Clock::now();
    if (count) {
      // Done; or the focus moved into a frame inside the page, which takes
      // the rest of the keys where no listener of ours sees them.
      if (watch->counted == Counted::Keys && count->focus_in_frame) return {};
      // A load the window heard commit since the watch began is the page
      // going, whichever document answers: the window counts what it hands
      // on afresh from the commit, so its counts no longer tell what
      // became of the input handed on before.
      if (count->page != watch->page || count->committed != watch->committed) {
        // The document the input went to is gone. What it had taken as it
        // went is what it said then, under its own name, whenever its
        // successor answers; where it could not say it, the last count
        // seen is only what it took at least.
        if (const auto left = left_of(*count, watch->page, watch->counted)) {
          return loaded_anew(*left, true);
        }
        if (!successor_since) successor_since = now;
        if (now - *successor_since >= LEFT_SAID_WAIT || now - since >= KEYS_LIMIT) {
          return loaded_anew(last, false);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      const uint64_t now_taken = taken_of(*count, watch->counted);
      if (now_taken >= watch->before + events) return {};
      // Of a click, the page can take only what its window was handed: a
      // release a pointer grab took (a menu of ours the press opened, or
      // another client's) went elsewhere. The window has handed on every
      // event that had come when it answers; but a window handed none of
      // the click yet looks the same as one whose click a grab took whole,
      // so only a window that was handed some of it, and took those, is
      // done, or one handed none of it while the whole click went to
      // another window of ours; one handed nothing at all is waited for,
      // as a busy page is (a window
      // of a page loading on a loaded machine was seen to be handed a click
      // seconds after it was sent).
      const std::optional<uint64_t> handed = handed_of(*count, watch->counted);
      if (watch->counted == Counted::Buttons && watch->handed && handed &&
          *handed > *watch->handed &&
          taken(now_taken) >= std::min(events, *handed - *watch->handed)) {
        return {};
      }
      const bool none_handed = watch->counted == Counted::Buttons && watch->handed && handed &&
                               *handed <= *watch->handed;
      // None of it, while other windows of ours were handed the whole
      // click: a grab of ours (a menu the page opened) took it, as a
      // person's click there would go. What the page's own window was
      // handed never counts here.
      const std::optional<uint64_t> elsewhere = elsewhere_of(*count);
      if (none_handed && watch->elsewhere && elsewhere &&
          *elsewhere >= *watch->elsewhere + events) {
        return {};
      }
      // Handed, not yet taken: the engine hands a press on to its page in
      // its own time, and a page freshly loaded on a loaded machine was
      // seen to answer every count question for seconds before it took a
      // click its window had been handed. Waited for, as a busy page is,
      // to the click's limit.
      const bool handed_not_taken = watch->counted == Counted::Buttons && watch->handed && handed &&
                                    *handed > *watch->handed &&
                                    taken(now_taken) < std::min(events, *handed - *watch->handed);
      // A count that went down is a page that counts afresh, where the
      // page does not name its documents: what it had taken is not known.
      if (now_taken < last) return loaded_anew(last, false);
      if (now_taken > last) {
        last = now_taken;
        still = now;
      } else if (none_handed || handed_not_taken) {
        still = now;
      }
    } else if (!watch->app->exists(watch->label)) {
      return {};
    } else {
      still = now;
    }
    if (now - still >= KEYS_STALL) {
      return fail(texts.ran_out(taken(last), "none taken for " + duration_text(KEYS_STALL)));
    }
    if (now - since >= KEYS_LIMIT) {
      return fail(texts.ran_out(taken(last), duration_text(KEYS_LIMIT) + " in all"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// One run of keys with the page watched from the moment the run holds the
// typing turn, so keys another run types meanwhile are not counted as its
// own; answered once the page has taken `keys` more. The keys of a hotkey
// that went out while a grab stood, or after which the focus is on another
// receiver, reach no page of ours: nothing more is waited for. A grab that
// came and went between two keys took none, and the tool does not say it,
// so the page is waited for as usual; a text the tool could not keep from a
// grab or from another receiver fails in the tool.
//
// `text_characters`: the run types a text of that many characters, which
// the tool is told at the turn, so it keeps even a text of one character
// whole; a tool that does not listen types a one-character `t:` word as a
// key, which a grab may take, and says so: that text went to the grab, and
// the operation fails as the tool fails a longer one. None: the words are
// keys given by their characters, which a grab may take as a shortcut.
Result<void> keys_into_page(const std::vector<std::string>& words, uint64_t keys,
                            std::optional<size_t> text_characters, Came came) {
  // A text would go to a menu of our own that holds the keyboard (the
  // engine's context menu on one of our pages): the tool cannot tell it
  // from another program's grab, and would wait it out in vain. Keys are
  // sent on: Escape or an arrow key is how a menu is worked.
  if (text_characters) {
    if (std::shared_ptr<desktop::App> app = typing_pages()) {
      if (const std::optional<std::string> menu = app->own_menu_holding_keyboard()) {
        return fail("a menu of this program holds the keyboard" +
                    (menu->empty() ? std::string() : " (opened over window " + *menu + ")") +
                    "; nothing was typed: close it and type again");
      }
    }
  }
  Result<std::optional<PageWatch>> watch = std::optional<PageWatch>{};
  KeyNotices notices;
  notices.text = text_characters.has_value();
  // A call that waited behind others is typed into the page that was
  // there when it came, or into none.
  notices.on_turn = [&watch, &notices, came] {
    watch = watch_keys(notices.receiver, came);
    return watch.has_value();
  };
  const auto ran = run_cliclick(words, notices);
  if (!watch) return fail(watch.error());
  if (!ran) return ran;
  if (notices.grabbed && text_characters && keys == 1) {
    const std::string all = std::to_string(*text_characters);
    return fail(all + " of " + all +
                " characters went to another program's keyboard grab and 0 more reached the "
                "receiver; the text stopped there");
  }
  if (notices.grabbed || notices.focus_left) return {};
  if (!*watch) return {};
  return await_page(*watch, keys, keys_missing((*watch)->label, keys),
                    std::chrono::steady_clock::now());
}

// A press and its release.
constexpr uint64_t BUTTON_EVENTS_OF_A_CLICK = 2;

// What a wait on a page's mouse buttons says when it ends without the
// runs' presses and releases taken: the page gave no count before the
// first run (`silent`), it went after the request came and before the
// first run (`went`), or the wait after the runs ended without them all
// (`missing`).
struct ButtonTexts {
  std::string silent;
  std::string went;
  MissingTexts missing;
};

// The runs `runs`, whose presses go to the display's point (x, y) and are
// `events` presses and releases in all, answered, when the point is on a
// page of ours, only once that page has taken every one of them: the
// engine queues them apart from keys, so keys typed after an answer that
// came at once could reach the page first. The page's count is taken
// before the first run, once presses and releases sent before it have
// been taken; the runs then go out one after the other, none waiting for
// the page, so the display sees a double or triple click as close together
// as a hand makes it (a page's free moment between two would split them
// into single ones). Runs onto another program's window, or a frame
// inside our page, are run as they are. A page of the window that loaded
// anew after the request came (while it waited behind others, or before
// the page answered its count) fails them with nothing sent. The page is
// waited for, busy or not, up to KEYS_LIMIT for its count before the first
// run, and again up to KEYS_LIMIT from the last run for their presses and
// releases: a page slow to answer first leaves them their whole wait.
Result<void> buttons_into_page(const std::vector<std::vector<std::string>>& runs, int64_t x,
                               int64_t y, uint64_t events,
                               const std::function<ButtonTexts(const std::string&)>& texts_of,
                               Came came) {
  const auto run_all = [&runs]() -> Result<void> {
    for (const auto& words : runs) {
      if (auto ran = run_cliclick(words); !ran) return ran;
    }
    return {};
  };
  std::shared_ptr<desktop::App> app = typing_pages();
  std::optional<std::string> label =
      app ? app->own_page_at_point(x, y, KEY_COUNT_ANSWER) : std::nullopt;
  if (!label) return run_all();
  const ButtonTexts texts = texts_of(*label);
  auto watch = watch_page(std::move(app), *label, Counted::Buttons, KEYS_LIMIT, texts.silent, came,
                          texts.went);
  if (!watch) return fail(watch.error());
  if (auto ran = run_all(); !ran) return ran;
  const auto sent = std::chrono::steady_clock::now();
  return await_page(*watch, events, texts.missing, sent);
}

// The runs of one request's clicks (`runs`, one per click) at the
// display's point (x, y), with the page rules of buttons_into_page.
Result<void> clicks_into_page(const std::vector<std::vector<std::string>>& runs, int64_t x,
                              int64_t y, Came came) {
  const std::string at = point(x, y);
  return buttons_into_page(
      runs, x, y, BUTTON_EVENTS_OF_A_CLICK * runs.size(),
      [&at](const std::string& label) {
        return ButtonTexts{
            "the page in window " + label + " did not say how many clicks it had taken for " +
                duration_text(KEYS_LIMIT) + "; the click at " + at + " was not sent",
            "the page in window " + label +
                " loaded anew after the request came, before the click; nothing was clicked: "
                "look before clicking again",
            MissingTexts{
                [at, label](uint64_t, const std::string& why) {
                  return "the click at " + at + " was sent; the page in window " + label +
                         " had not taken it when the wait for it ended (" + why +
                         "), and it may still arrive: do not click again";
                },
                [at, label](uint64_t, bool known) {
                  if (!known) {
                    return "the click at " + at + " was sent; the page in window " + label +
                           " loaded anew, and whether it had taken it is not known; the click "
                           "went to the old page, the new page or nowhere: look before clicking "
                           "again";
                  }
                  return "the click at " + at + " was sent; the page in window " + label +
                         " loaded anew before it had taken it; the click went to the new page "
                         "or nowhere: look before clicking again";
                }}};
      },
      came);
}

// One drag's run: its press at the start point (x1, y1), where the pointer
// is before it, and its release at the end point, which the X server hands
// the window the press went to (the pointer is grabbed while a button is
// held down), with the page rules of buttons_into_page for the window at
// the start point.
Result<void> drag_into_page(const std::vector<std::string>& words, int64_t x1, int64_t y1,
                            int64_t x2, int64_t y2, Came came) {
  const std::string drag = "the drag from " + point(x1, y1) + " to " + point(x2, y2);
  return buttons_into_page(
      {words}, x1, y1, BUTTON_EVENTS_OF_A_CLICK,
      [&drag](const std::string& label) {
        return ButtonTexts{
            "the page in window " + label + " did not say how many presses it had taken for " +
                duration_text(KEYS_LIMIT) + "; " + drag + " was not sent",
            "the page in window " + label +
                " loaded anew after the request came, before the drag; nothing was dragged: "
                "look before dragging again",
            MissingTexts{
                [drag, label](uint64_t taken, const std::string& why) {
                  return drag + " was sent; the page in window " + label + " had " +
                         (taken == 0 ? "not taken it" : "taken its press but not its release") +
                         " when the wait for it ended (" + why +
                         "), and it may still arrive: do not drag again";
                },
                [drag, label](uint64_t taken, bool known) {
                  if (!known) {
                    return drag + " was sent; the page in window " + label +
                           " loaded anew, and whether it had taken it is not known; the drag "
                           "went to the old page, the new page or nowhere: look before dragging "
                           "again";
                  }
                  if (taken == 0) {
                    return drag + " was sent; the page in window " + label +
                           " loaded anew before it had taken it; the drag went to the new page "
                           "or nowhere: look before dragging again";
                  }
                  return drag + " was sent; the page in window " + label +
                         " loaded anew after it had taken the drag's press, before its release; "
                         "the release went to the new page or nowhere: look before dragging "
                         "again";
                }}};
      },
      came);
}

// The key presses a text types: one per character, a CR before a newline
// folded into it.
uint64_t typed_keys(std::string_view text) {
  uint64_t keys = scalar_count(text);
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '\r' && text[i + 1] == '\n') --keys;
  }
  return keys;
}

// Replies keep the member order the services have always received.
std::string reply(const nlohmann::ordered_json& value) {
  return dump_compact(value);
}

Result<std::string> op_key(const json& request, Came came) {
  const json* key = json_member(request, "key");
  if (key == nullptr || !key->is_string()) return fail("missing key");
  const std::string name = key->get<std::string>();
  auto words = key_words(name);
  if (!words) return fail(words.error());
  if (auto pressed = keys_into_page(*words, 1, std::nullopt, came); !pressed) {
    return fail(pressed.error());
  }
  return "{\"ok\":true,\"key\":" + json_escape(name) + "}";
}

Result<std::string> op_hotkey(const json& request, Came came) {
  const json* keys = json_member(request, "keys");
  if (keys == nullptr || !keys->is_array()) return fail("missing keys");
  std::vector<std::string> names;
  for (const json& element : *keys) {
    if (!element.is_string()) return fail("hotkey key must be string");
    names.push_back(element.get<std::string>());
  }
  auto words = hotkey_words(names);
  if (!words) return fail(words.error());
  // Modifiers aside, a combination is one key press.
  if (auto pressed = keys_into_page(*words, 1, std::nullopt, came); !pressed) {
    return fail(pressed.error());
  }
  return std::string(R"({"ok":true})");
}

// A point the pointer is sent to, and how the error names it.
struct PointerTarget {
  int64_t x = 0;
  int64_t y = 0;
  std::string named;  // "the point", "the drag's start", ...
};

// The display's screen as the windows' side asks it of the X server; none
// without the windows (tests of the operations alone) or where the display
// says none, and the points then go to the tool unchecked.
std::optional<desktop::PhysicalSize> pointer_screen() {
  std::shared_ptr<desktop::App> app = typing_pages();
  return app ? app->screen_size() : std::nullopt;
}

// Every point of a request lies on the screen, or the request is refused
// before its first run: the X server would put the pointer on the screen's
// edge instead, and a click there lands on whatever sits at that edge.
Result<void> check_on_screen(const std::vector<PointerTarget>& targets) {
  const std::optional<desktop::PhysicalSize> screen = pointer_screen();
  if (!screen) return {};
  for (const PointerTarget& target : targets) {
    if (target.x >= 0 && target.y >= 0 && target.x < static_cast<int64_t>(screen->width) &&
        target.y < static_cast<int64_t>(screen->height)) {
      continue;
    }
    return fail(target.named + " " + point(target.x, target.y) + " is off the screen, which is " +
                std::to_string(screen->width) + "x" + std::to_string(screen->height) +
                " pixels (x 0 to " + std::to_string(static_cast<int64_t>(screen->width) - 1) +
                ", y 0 to " + std::to_string(static_cast<int64_t>(screen->height) - 1) +
                "); nothing was moved or clicked");
  }
  return {};
}

// The three buttons a click may name, in any letter case; a click without
// one is a left click.
constexpr std::array<std::string_view, 3> BUTTONS = {"left", "right", "middle"};

Result<std::string> click_button(const json& request) {
  const json* given = json_member(request, "button");
  if (given == nullptr || !given->is_string()) return std::string("left");
  const std::string text = given->get<std::string>();
  std::string lowered = text;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (std::find(BUTTONS.begin(), BUTTONS.end(), lowered) != BUTTONS.end()) return lowered;
  return fail("unknown button: " + text + "; a click's button is left, right or middle");
}

Result<std::string> op_move(const json& request) {
  auto x = require_int_field(request, "x");
  if (!x) return fail(x.error());
  auto y = require_int_field(request, "y");
  if (!y) return fail(y.error());
  std::vector<PointerTarget> targets;
  if (const json* path = json_member(request, "path"); path != nullptr && path->is_array()) {
    for (const json& step : *path) {
      targets.push_back({json_i64(step, "x").value_or(*x), json_i64(step, "y").value_or(*y),
                         "the path's step " + std::to_string(targets.size() + 1) + " at"});
    }
  }
  targets.push_back({*x, *y, "the point"});
  if (auto on_screen = check_on_screen(targets); !on_screen) return fail(on_screen.error());
  std::vector<std::string> words;
  for (const PointerTarget& target : targets) words.push_back("m:" + point(target.x, target.y));
  if (auto ran = run_cliclick(words); !ran) return fail(ran.error());
  return reply({{"ok", true}, {"x", *x}, {"y", *y}});
}

Result<std::string> op_drag(const json& request, Came came) {
  int64_t values[4];
  const char* names[4] = {"x1", "y1", "x2", "y2"};
  for (int i = 0; i < 4; ++i) {
    auto value = require_int_field(request, names[i]);
    if (!value) return fail(value.error());
    values[i] = *value;
  }
  if (auto on_screen = check_on_screen(
          {{values[0], values[1], "the drag's start"}, {values[2], values[3], "the drag's end"}});
      !on_screen) {
    return fail(on_screen.error());
  }
  const std::string from = point(values[0], values[1]);
  const std::string to = point(values[2], values[3]);
  if (auto ran = drag_into_page({"m:" + from, "dd:" + from, "m:" + to, "du:" + to}, values[0],
                                values[1], values[2], values[3], came);
      !ran) {
    return fail(ran.error());
  }
  return std::string(R"({"ok":true})");
}

Result<std::string> op_click(const json& request, Came came) {
  auto x = require_int_field(request, "x");
  if (!x) return fail(x.error());
  auto y = require_int_field(request, "y");
  if (!y) return fail(y.error());
  auto button = click_button(request);
  if (!button) return fail(button.error());
  const int64_t clicks = static_cast<int64_t>(
      std::clamp<uint64_t>(json_u64(request, "clicks").value_or(1), 1, MAX_CLICKS));
  // `fast` is read and, as before, changes nothing.
  (void)json_flag(request, "fast");
  if (auto on_screen = check_on_screen({{*x, *y, "the point"}}); !on_screen) {
    return fail(on_screen.error());
  }

  const std::string at = point(*x, *y);
  if (auto moved = run_cliclick({"m:" + at}); !moved) return fail(moved.error());
  std::vector<std::string> words;
  if (*button == "right") {
    words = {"rd:" + at, "w:15", "du:" + at};
  } else if (*button == "middle") {
    words = {"md:" + at, "w:15", "du:" + at};
  } else {
    words = {"c:" + at};
  }
  const std::vector<std::vector<std::string>> runs(static_cast<size_t>(clicks), words);
  if (auto clicked = clicks_into_page(runs, *x, *y, came); !clicked) return fail(clicked.error());
  // The member order of the reply is part of what the services read.
  return "{\"ok\":true,\"x\":" + std::to_string(*x) + ",\"y\":" + std::to_string(*y) +
         ",\"button\":" + json_escape(*button) + ",\"clicks\":" + std::to_string(clicks) + "}";
}

Result<std::string> op_type(const json& request, Came came) {
  const json* text_value = json_member(request, "text");
  if (text_value == nullptr || !text_value->is_string()) return fail("missing text");
  const std::string text = text_value->get<std::string>();
  if (scalar_count(text) > MAX_TYPED_CHARACTERS) return fail("text exceeds 500 characters");
  if (auto typable = check_typable(text); !typable) return fail(typable.error());
  // The text goes as written, colons escaped; the tool types a CR before a
  // newline as one Return with it.
  std::string word = "t:";
  for (const char c : text) {
    if (c == ':') word += '\\';
    word += c;
  }
  if (auto ran = keys_into_page({word}, typed_keys(text), scalar_count(text), came); !ran) {
    return fail(ran.error());
  }
  return reply({{"ok", true}, {"length", text.size()}});
}

Result<std::string> op_position() {
  auto position = read_mouse_position();
  if (!position) return fail(position.error());
  return reply({{"ok", true}, {"x", position->first}, {"y", position->second}});
}

}  // namespace

void set_typing_pages(std::weak_ptr<desktop::App> app) {
  std::lock_guard lock(g_pages_mutex);
  g_pages = std::move(app);
}

std::string normalize_key_name(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "command" || lowered == "cmd") return "cmd";
  if (lowered == "option" || lowered == "alt") return "alt";
  if (lowered == "control" || lowered == "ctrl") return "ctrl";
  if (lowered == "enter" || lowered == "return") return "return";
  if (lowered == "escape") return "esc";
  if (lowered == "backspace") return "delete";
  return lowered;
}

bool is_named_key(std::string_view normalized) {
  return std::find(NAMED_KEYS.begin(), NAMED_KEYS.end(), normalized) != NAMED_KEYS.end();
}

Result<int64_t> require_int_field(const json& request, std::string_view field) {
  if (auto value = json_i64(request, field)) return *value;
  const json* given = json_member(request, field);
  if (given == nullptr || given->is_null()) return fail("missing " + std::string(field));
  return fail(std::string(field) + " must be a whole number");
}

Result<std::vector<std::string>> key_words(const std::string& key) {
  const std::string name = normalize_key_name(key);
  if (is_named_key(name)) return std::vector<std::string>{"kp:" + name};
  if (scalar_count(name) == 1 && untypable_at(name, 0) == 0) {
    return std::vector<std::string>{"t:" + name};
  }
  return fail("unsupported key: " + key);
}

Result<void> press_key(const std::string& key) {
  auto words = key_words(key);
  if (!words) return fail(words.error());
  return run_cliclick(*words);
}

Result<std::vector<std::string>> hotkey_words(const std::vector<std::string>& keys) {
  std::vector<std::string> modifiers;
  std::vector<std::string> others;
  for (const std::string& key : keys) {
    std::string name = normalize_key_name(key);
    if (std::find(MODIFIERS.begin(), MODIFIERS.end(), name) != MODIFIERS.end()) {
      if (std::find(modifiers.begin(), modifiers.end(), name) == modifiers.end()) {
        modifiers.push_back(std::move(name));
      }
    } else {
      others.push_back(std::move(name));
    }
  }
  if (others.size() != 1) {
    std::string listed = "[";
    for (size_t i = 0; i < others.size(); ++i) {
      if (i > 0) listed += ", ";
      listed += json_escape(others[i]);
    }
    listed += "]";
    // A modifier name it does not know ("super", "win") counts as a key:
    // the error names the ones it knows, so the caller can tell which.
    return fail("hotkey expects one non-modifier key, got " + listed + "; the modifiers are " +
                std::string(KNOWN_MODIFIERS_TEXT));
  }
  std::string joined;
  for (size_t i = 0; i < modifiers.size(); ++i) {
    if (i > 0) joined += ",";
    joined += modifiers[i];
  }
  std::vector<std::string> words{"w:40"};
  if (!modifiers.empty()) words.push_back("kd:" + joined);
  const std::string& key = others.front();
  if (is_named_key(key)) {
    words.push_back("kp:" + key);
  } else if (scalar_count(key) == 1 && untypable_at(key, 0) == 0) {
    words.push_back("t:" + key);
  } else {
    return fail("unsupported hotkey key: " + key);
  }
  if (!modifiers.empty()) words.push_back("ku:" + joined);
  return words;
}

Result<void> press_hotkey(const std::vector<std::string>& keys) {
  auto words = hotkey_words(keys);
  if (!words) return fail(words.error());
  return run_cliclick(*words);
}

Result<std::string> handle_input_request(std::string_view body) {
  return handle_input_request(body, std::chrono::steady_clock::now());
}

Result<std::string> handle_input_request(std::string_view body,
                                         std::chrono::steady_clock::time_point came) {
  auto parsed = parse_json(body.empty() ? std::string_view("{}") : body);
  if (!parsed) return fail("bad json: " + parsed.error());
  const json& request = *parsed;
  const json* op_value = json_member(request, "op");
  if (op_value == nullptr || !op_value->is_string()) return fail("missing op");
  const std::string op = op_value->get<std::string>();
  if (op == "key") return op_key(request, came);
  if (op == "hotkey") return op_hotkey(request, came);
  if (op == "move") return op_move(request);
  if (op == "drag") return op_drag(request, came);
  if (op == "click") return op_click(request, came);
  if (op == "type") return op_type(request, came);
  if (op == "scroll") return fail("scroll bridge only on macOS");
  if (op == "position") return op_position();
  return fail("unknown op: " + op);
}

}  // namespace ruzo::automation
