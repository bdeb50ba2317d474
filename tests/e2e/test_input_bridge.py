"""End-to-end tests of the input bridge's pointer operations with the
program's own input tool on a real X display: a click goes to the button
it names, or nothing is clicked, and a point off the screen moves nothing.
The page of the program's entry window says which button it got.

Each test is its own CTest test: `test_input_bridge.py --program BINARY <name>`.
"""

import os
import time
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ruzo_e2e  # noqa: E402
from ruzo_e2e import Harness, wait_until  # noqa: E402
from test_automation import (  # noqa: E402
    ELEMENT_POINT, check, own_tool_serves_the_bridge, post_input, x_pointer)

# A pad over the top left of the entry page that notes every mouse button
# the page takes from real input (0 left, 1 middle, 2 right), pressed and
# released, and counts the page's context menu requests; NO_MENU keeps a
# right press from opening the engine's context menu.
PAD = """
    const pad = document.createElement('div');
    pad.id = 'button-pad';
    pad.style.cssText = 'position:fixed;left:20px;top:20px;width:240px;height:160px;' +
                        'z-index:2147483647;background:#c0d0e0';
    document.body.appendChild(pad);
    window.__presses = [];
    window.__releases = [];
    window.__menuAsked = 0;
    const note = (list) => (e) => { if (e.isTrusted) list.push(e.button); };
    document.addEventListener('mousedown', note(window.__presses), true);
    document.addEventListener('mouseup', note(window.__releases), true);
    document.addEventListener('contextmenu', () => { window.__menuAsked += 1; }, true);
"""

NO_MENU = """
    document.addEventListener('contextmenu', (e) => e.preventDefault(), true);
    document.addEventListener('auxclick', (e) => e.preventDefault(), true);
"""

PRESSES = "return [window.__presses, window.__releases];"

BUTTON_CODES = {"left": 0, "middle": 1, "right": 2}


def entry_with_the_pad(h, program, menu=False):
    """The entry page with the pad (its context menu let open when `menu`),
    the bridge's port and the pad's middle on the screen."""
    s = h.launch()
    s.switch_to_label("entry")
    port = own_tool_serves_the_bridge(h, program)
    s.execute(PAD if menu else PAD + NO_MENU)
    point = s.execute_async(ELEMENT_POINT, "#button-pad")
    check("error" not in point and point["inside"], f"the pad: {point}")
    return s, port, point


def pressed(s):
    presses, releases = s.execute(PRESSES)
    return presses, releases


def click_and_see(s, port, point, button, name):
    """Clicks the pad with `button` as the call names it (None: no button
    named) and waits until the page has the press and release; the button
    the page got."""
    before, _ = pressed(s)
    body = {"op": "click", "x": point["x"], "y": point["y"]}
    if button is not None:
        body["button"] = button
    status, answer = post_input(port, body)
    check(status == 200 and answer == {"ok": True, "x": point["x"], "y": point["y"],
                                       "button": name, "clicks": 1},
          f"a click with the button {button!r} answered {status} {answer}")
    presses, releases = wait_until(
        lambda: (lambda p: p if len(p[0]) > len(before) and len(p[1]) > len(before) else None)(
            pressed(s)),
        30, f"the page to take the click with the button {button!r}")
    check(len(presses) == len(before) + 1 and len(releases) == len(before) + 1,
          f"one click with the button {button!r} gave the page {presses} {releases}")
    return presses[-1], releases[-1]


def buttons_named_in_any_case_click_their_button(program, source_dir):
    """"Right", "RIGHT", "Middle", "LEFT" and no button click the button they
    name, as the page's own events say, and the answer names it in lower
    case; "foo" is refused naming the three buttons, and neither moves the
    pointer nor clicks: the page's next click is the only one it gets."""
    with Harness(program, "click-buttons", source_dir) as h:
        s, port, point = entry_with_the_pad(h, program)
        for button, name in (("Right", "right"), ("RIGHT", "right"), ("Middle", "middle"),
                             ("LEFT", "left"), (None, "left"), ("right", "right")):
            got = click_and_see(s, port, point, button, name)
            check(got == (BUTTON_CODES[name], BUTTON_CODES[name]),
                  f"a click with the button {button!r} pressed and released {got}, "
                  f"not the {name} button")

        # The pointer stands away from the pad when the refused clicks come.
        aside = (point["x"] + 400, point["y"] + 300)
        status, answer = post_input(port, {"op": "move", "x": aside[0], "y": aside[1]})
        check(status == 200, f"move answered {status} {answer}")
        before = pressed(s)
        for button in ("foo", "rechts", ""):
            status, answer = post_input(port, {"op": "click", "x": point["x"], "y": point["y"],
                                               "button": button})
            check(status == 503 and answer == {
                "ok": False,
                "error": f"unknown button: {button}; a click's button is left, right or middle"},
                  f"a click with the button {button!r} answered {status} {answer}")
            check(x_pointer(h.display) == aside,
                  f"a refused click moved the pointer to {x_pointer(h.display)}")
        # The refused clicks reached nothing: after them the page gets the
        # one click sent next, and nothing before it.
        got = click_and_see(s, port, point, "middle", "middle")
        check(got == (1, 1), f"the click after the refused ones gave {got}")
        presses, _ = pressed(s)
        check(presses == before[0] + [1],
              f"the page took {presses[len(before[0]):]} since the refused clicks, not [1]")


def points_off_the_screen_move_and_click_nothing(program, source_dir):
    """`click`, `move` (its last point or a step of its path) and `drag` (at
    either end) at a point outside the X screen answer 503 naming the point
    and the screen's size, the pointer stays where it was and the page gets
    no press: a drag from the pad to a point off the screen presses nothing
    on the pad, and a path through the pad does not go there."""
    with Harness(program, "click-off-screen", source_dir) as h:
        s, port, point = entry_with_the_pad(h, program)
        width, height = h.SCREEN
        on_pad = {"x": point["x"], "y": point["y"]}
        rest = (point["x"] + 400, point["y"] + 300)
        status, answer = post_input(port, {"op": "move", "x": rest[0], "y": rest[1]})
        check(status == 200 and x_pointer(h.display) == rest, f"move answered {status} {answer}")
        before = pressed(s)
        screen = (f" is off the screen, which is {width}x{height} pixels (x 0 to {width - 1}, "
                  f"y 0 to {height - 1}); nothing was moved or clicked")
        cases = (
            ({"op": "click", "x": 5000, "y": 5000}, "the point 5000,5000"),
            ({"op": "click", "x": -5, "y": 100, "button": "right"}, "the point -5,100"),
            ({"op": "click", "x": width, "y": 0, "clicks": 2}, f"the point {width},0"),
            ({"op": "click", "x": 0, "y": height}, f"the point 0,{height}"),
            ({"op": "move", "x": width + 10, "y": 10}, f"the point {width + 10},10"),
            ({"op": "move", "x": rest[0], "y": rest[1], "path": [on_pad, {"x": -1, "y": 5}]},
             "the path's step 2 at -1,5"),
            ({"op": "drag", "x1": -20, "y1": 20, "x2": on_pad["x"], "y2": on_pad["y"]},
             "the drag's start -20,20"),
            ({"op": "drag", "x1": on_pad["x"], "y1": on_pad["y"], "x2": width + 1, "y2": 5},
             f"the drag's end {width + 1},5"),
        )
        for body, named in cases:
            status, answer = post_input(port, body)
            check(status == 503 and answer == {"ok": False, "error": named + screen},
                  f"{body} answered {status} {answer}")
            check(x_pointer(h.display) == rest,
                  f"{body} moved the pointer to {x_pointer(h.display)}")
        # Nothing was pressed on the pad: the next click is the first the
        # page gets since.
        got = click_and_see(s, port, point, None, "left")
        check(got == (0, 0), f"the click after the refused ones gave {got}")
        presses, releases = pressed(s)
        check(presses == before[0] + [0] and releases == before[1] + [0],
              f"the page took {presses[len(before[0]):]} {releases[len(before[1]):]} since the "
              "refused calls, not one left click")
        # The last pixel is on the screen.
        corner = (width - 1, height - 1)
        status, answer = post_input(port, {"op": "move", "x": corner[0], "y": corner[1]})
        check(status == 200 and x_pointer(h.display) == corner,
              f"a move to the last pixel answered {status} {answer}, the pointer at "
              f"{x_pointer(h.display)}")


def a_click_into_a_menu_of_ours_is_answered_at_once(program, source_dir):
    """A right click on the entry page opens the engine's context menu, which
    holds the pointer: a left click into that menu goes to the menu, never
    to the page's window, and is answered ok at once (the program's windows
    were handed it), not waited for as a click still on its way."""
    with Harness(program, "click-menu", source_dir) as h:
        s, port, point = entry_with_the_pad(h, program, menu=True)
        status, answer = post_input(port, {"op": "click", "x": point["x"], "y": point["y"],
                                           "button": "right"})
        check(status == 200 and answer["ok"], f"the right click answered {status} {answer}")
        wait_until(lambda: s.execute("return window.__menuAsked;") >= 1, 20,
                   "the page to ask for its context menu")
        h.screen_shot("click-menu-open")
        before = pressed(s)
        # Into the menu's first row (Back, greyed out on a page without
        # history, so the menu stays open), just right of and below where it
        # opened.
        target = {"x": point["x"] + 40, "y": point["y"] + 12}
        status, answer = post_input(port, {"op": "click", **target})
        h.screen_shot("click-menu-clicked")
        check(status == 200 and answer == {"ok": True, **target, "button": "left", "clicks": 1},
              f"a click into the open menu answered {status} {answer}")
        after = pressed(s)
        check(after == before, f"the click into the menu reached the page: {before} -> {after}")


def a_text_into_a_menu_of_ours_is_refused_at_once(program, source_dir):
    """A right click into a field of the entry page opens the engine's context
    menu, which holds the keyboard: a `type` then is refused at once, naming the menu as
    the program's own and what to do, and nothing reaches the page; Escape
    through the bridge closes the menu, and the same text is then typed
    into the page's field."""
    with Harness(program, "type-menu", source_dir) as h:
        s, port, _ = entry_with_the_pad(h, program, menu=True)
        s.execute(FIELD)
        field = s.execute_async(ELEMENT_POINT, "#menu-field")
        check("error" not in field and field["inside"], f"the field: {field}")
        status, answer = post_input(port, {"op": "click", "x": field["x"], "y": field["y"]})
        check(status == 200, f"the click into the field answered {status} {answer}")
        # On the field itself, which keeps the focus under its own menu.
        status, answer = post_input(port, {"op": "click", "x": field["x"], "y": field["y"],
                                           "button": "right"})
        check(status == 200 and answer["ok"], f"the right click answered {status} {answer}")
        wait_until(lambda: s.execute("return window.__menuAsked;") >= 1, 20,
                   "the page to ask for its context menu")
        started = time.monotonic()
        status, answer = post_input(port, {"op": "type", "text": "abc"})
        took = time.monotonic() - started
        h.screen_shot("type-menu-open")
        ruzo_e2e.log(f"a text into the open menu: {status} {answer} after {took:.2f} s")
        check(status == 503 and answer == {
            "ok": False,
            "error": "a menu of this program holds the keyboard (opened over window entry); "
                     "nothing was typed: close it and type again"},
            f"a text into the open menu answered {status} {answer}")
        check(s.execute(FIELD_VALUE) == "", "the refused text reached the page")
        status, answer = post_input(port, {"op": "key", "key": "esc"})
        check(status == 200, f"Escape into the menu answered {status} {answer}")

        def typed():
            status, answer = post_input(port, {"op": "type", "text": "abc"})
            return (status, answer) if status == 200 else None

        status, answer = wait_until(typed, 30, "a text once the menu closed")
        check(answer == {"ok": True, "length": 3}, f"the text answered {answer}")
        check(s.execute(FIELD_VALUE) == "abc", f"the field holds {s.execute(FIELD_VALUE)!r}")
        h.screen_shot("type-menu-closed")


# A field of its own on the entry page, below the pad.
FIELD = """
    const field = document.createElement('input');
    field.id = 'menu-field';
    field.style.cssText = 'position:fixed;left:20px;top:200px;width:240px;height:30px;' +
                          'z-index:2147483647';
    document.body.appendChild(field);
"""

FIELD_VALUE = "return document.getElementById('menu-field').value;"


TESTS = {
    "buttons_named_in_any_case_click_their_button": buttons_named_in_any_case_click_their_button,
    "points_off_the_screen_move_and_click_nothing": points_off_the_screen_move_and_click_nothing,
    "a_click_into_a_menu_of_ours_is_answered_at_once": a_click_into_a_menu_of_ours_is_answered_at_once,
    "a_text_into_a_menu_of_ours_is_refused_at_once": a_text_into_a_menu_of_ours_is_refused_at_once,
}

if __name__ == "__main__":
    ruzo_e2e.main(TESTS)
