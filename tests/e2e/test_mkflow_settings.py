"""End-to-end tests of the settings' macro-flow tab, its dual-machine card
and the capture preview, against the stand-in daemon.

Each test is its own CTest test: `test_mkflow_settings.py --program BINARY <name>`.
Screenshots are written to the run folder and, when RUZO_E2E_SHOTS names a
folder, copied there to be looked at.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ruzo_e2e  # noqa: E402
from ruzo_e2e import Harness, wait_until  # noqa: E402
from test_settings import (  # noqa: E402
    ERR_COLOUR,
    OK_COLOUR,
    SETTINGS_TITLE,
    by_test_id,
    check,
    check_seen,
    check_window_on_screen,
    colour_of,
    open_settings,
    recorded,
    screenshot,
    text_of,
    type_into,
)


def requests_to(record, path):
    return [r for r in recorded(record) if r.get("event") == "request" and r.get("path") == path]


def open_mkflow_tab(h):
    s = open_settings(h)
    s.click(by_test_id(s, "settings-tab-mkflow"))
    by_test_id(s, "mkflow-flows-card")
    return s


def collection_is_built_from_a_recorded_flow(program, source_dir):
    h = Harness(program, "settings-mkflow", source_dir)
    record = os.path.join(h.root, "record.jsonl")
    # The model download stays at one third, so its progress can be looked at.
    script = os.path.join(h.root, "script.json")
    with open(script, "w", encoding="utf-8") as f:
        json.dump({"daemon": {"routes": {"GET /edge-models/download/status": {"body": {
            "phase": "downloading", "total": 1572864, "done": 524288, "percent": 33,
            "message": "正在下载 1.5B 文本模型"}}}}}, f)
    h.extra_env.update({"ZOVA_FAKE_RECORD": record, "ZOVA_FAKE_MKFLOW_SEED": "empty",
                        "ZOVA_FAKE_MKFLOW_RECORD_S": "0", "ZOVA_FAKE_SCRIPT": script})
    with h:
        s = open_mkflow_tab(h)
        wait_until(lambda: "暂无已导入流程" in (text_of(s, "mkflow-flows-card") or ""), 60, "the empty flow list")

        # A recording as the companion's toolbar makes it.
        started = wait_until(
            lambda: (lambda a: a if a.get("ok") else None)(
                s.invoke("mkflow_record_start", {"name": "daily_run", "mode": "trace"})),
            60, "the recording to start")
        check(started["value"].get("ok") is True, f"record start {started}")
        stopped = s.invoke("mkflow_record_stop")
        check(stopped.get("ok") and stopped["value"]["name"] == "daily_run", f"record stop {stopped}")
        s.click(by_test_id(s, "mkflow-refresh"))
        by_test_id(s, "mkflow-flow-daily_run")
        screenshot(h, s, "settings-mkflow.png", "mkflow-flow-daily_run")

        s.click(by_test_id(s, "collection-new"))
        check(text_of(s, "collection-editor").startswith("新建合集"), "the editor's heading")
        check(s.execute("return document.querySelector('[data-testid=\"collection-save\"]').disabled;"),
              "save is enabled without a name and a flow")
        type_into(s, "collection-name", "日常/任务 1")
        type_into(s, "collection-description", "每日例行")
        s.click(by_test_id(s, "collection-tick-daily_run"))
        type_into(s, "collection-desc-daily_run", "打开日报")
        screenshot(h, s, "settings-mkflow-editor.png", "collection-desc-daily_run")
        s.click(by_test_id(s, "collection-save"))
        wait_until(lambda: text_of(s, "collection-status") == "合集已保存", 30, "the collection save")
        saves = requests_to(record, "/mkflow/collection/save")
        check(saves[-1]["body"] == {"collection": {
            "name": "日常/任务 1", "description": "每日例行",
            "flows": [{"flow": "daily_run", "description": "打开日报"}]}}, f"save body {saves[-1]['body']}")

        key = wait_until(
            lambda: s.execute("const e = document.querySelector('[data-testid^=\"collection-export-\"]');"
                              " return e ? e.dataset.testid.slice('collection-export-'.length) : null;"),
            30, "the saved collection in the list")
        check("1 条轨迹" in text_of(s, f"collection-{key}"), f"row {text_of(s, f'collection-{key}')!r}")
        s.execute("document.querySelector('[data-testid=\"mkflow-collections-card\"]').scrollIntoView();")
        screenshot(h, s, "settings-mkflow-collections.png", f"collection-{key}")

        # Models not downloaded: the card lists the daemon's issues in red and
        # does not call anything ready; the environment check says the same.
        issues = wait_until(lambda: text_of(s, "edge-issues"), 30, "the edge-model issues")
        check(issues == "1.5B 文本模型未下载4B 视觉模型未下载", f"issues {issues!r}")
        check(text_of(s, "edge-ready") is None, "the card calls the models ready")
        check(colour_of(s, "edge-issues") == ERR_COLOUR, f"issue colour {colour_of(s, 'edge-issues')}")
        s.click(by_test_id(s, "edge-probe"))
        wait_until(lambda: text_of(s, "edge-message") == "检查完成：1.5B 文本模型未下载；4B 视觉模型未下载", 30,
                   "the environment check")
        check(colour_of(s, "edge-message") == ERR_COLOUR, f"check colour {colour_of(s, 'edge-message')}")
        s.execute("document.querySelector('[data-testid=\"mkflow-edge-card\"]').scrollIntoView();")
        screenshot(h, s, "settings-mkflow-edge-status.png", "edge-message")

        s.click(by_test_id(s, "edge-download"))
        wait_until(lambda: text_of(s, "edge-progress-counts") == "512 KB / 1.5 MB", 30, "the download progress")
        check(text_of(s, "edge-download") == "下载中…", f"download button {text_of(s, 'edge-download')!r}")
        s.execute("document.querySelector('[data-testid=\"mkflow-edge-card\"]').scrollIntoView();")
        screenshot(h, s, "settings-mkflow-edge.png", "edge-progress")


def write_script(path, routes):
    """Scripts the stand-in daemon's routes; it reads the file again on every request."""
    temp = path + ".tmp"
    with open(temp, "w", encoding="utf-8") as f:
        json.dump({"daemon": {"routes": routes}}, f)
    os.replace(temp, path)


def edge_model_download_failure_says_why(program, source_dir):
    """A download the daemon ends in error leaves its reason on the card, in
    the failure colour, and the download button ready again; a failed timed
    status read afterwards is told beside the reason, not in its place."""
    h = Harness(program, "settings-edge-error", source_dir)
    script = os.path.join(h.root, "script.json")
    failed_download = {"GET /edge-models/download/status": {"body": {
        "phase": "error", "error": "disk full", "total": 1572864, "done": 524288, "percent": 33}}}
    write_script(script, failed_download)
    h.extra_env["ZOVA_FAKE_SCRIPT"] = script
    with h:
        s = open_mkflow_tab(h)
        # Once the daemon answers the card's status read, it takes the download.
        wait_until(lambda: text_of(s, "edge-issues"), 60, "the edge-model status from the daemon")
        s.click(by_test_id(s, "edge-download"))
        wait_until(lambda: text_of(s, "edge-message") == "下载失败：disk full", 30, "the failure's reason")
        check(colour_of(s, "edge-message") == ERR_COLOUR, f"message colour {colour_of(s, 'edge-message')}")
        wait_until(lambda: text_of(s, "edge-download") == "下载模型", 10, "the download button back")
        check(not s.execute("return document.querySelector('[data-testid=\"edge-download\"]').disabled;"),
              "the download button stays disabled")
        s.execute("document.querySelector('[data-testid=\"mkflow-edge-card\"]').scrollIntoView();")
        check_seen(s, "edge-message", "edge-download")
        screenshot(h, s, "settings-mkflow-edge-failed.png", "edge-message")

        # The daemon cannot tell the status for a while: the timed reload's
        # failure stands beside the reason, both in red, both in the window.
        write_script(script, {**failed_download, "GET /edge-models/status": {
            "status": 500, "body": {"ok": False, "error": "模型目录不可读"}}})
        wait_until(lambda: any((text_of(s, test_id) or "").startswith("环境检查失败：")
                               for test_id in ("edge-read-error", "edge-message")), 30, "the failed status read")
        check(text_of(s, "edge-message") == "下载失败：disk full",
              f"the failed read replaced the reason: {text_of(s, 'edge-message')!r}")
        read_error = text_of(s, "edge-read-error") or ""
        check(read_error.startswith("环境检查失败："), f"read failure {read_error!r}")
        check(colour_of(s, "edge-message") == ERR_COLOUR, f"message colour {colour_of(s, 'edge-message')}")
        check(colour_of(s, "edge-read-error") == ERR_COLOUR,
              f"read failure colour {colour_of(s, 'edge-read-error')}")
        s.execute("document.querySelector('[data-testid=\"edge-read-error\"]').scrollIntoView({block: 'end'});")
        check_seen(s, "edge-message", "edge-read-error", "edge-download", "edge-probe", "edge-enable")
        check_window_on_screen(h, s)
        screenshot(h, s, "settings-mkflow-edge-read-failed.png", "edge-read-error")

        # Readable again: the read-failure line goes, the reason stays.
        write_script(script, failed_download)
        wait_until(lambda: text_of(s, "edge-read-error") is None, 30, "the read-failure line to go")
        check(text_of(s, "edge-message") == "下载失败：disk full",
              f"the good read took the reason away: {text_of(s, 'edge-message')!r}")
        check_seen(s, "edge-message")


EDGE_LINES = "return [...document.querySelectorAll('[data-testid=\"edge-status\"] .edge-line')].map(e => e.textContent);"
EDGE_READY = {"gguf_ready": True, "gguf_runtime": True, "vision_ready": True, "vision_runtime": True,
              "enabled": True, "vision_optional": False, "issues": []}
EDGE_MISSING = {"gguf_ready": False, "gguf_runtime": True, "vision_ready": False, "vision_runtime": False,
                "enabled": False, "vision_optional": False, "issues": ["缺少模型文件"]}
EDGE_UNREADABLE = {"status": 500, "body": {"ok": False, "error": "模型目录不可读"}}
EDGE_REFUSED = {"status": 404, "body": {"ok": False, "error": "not found"}}


def edge_card_and_delete_question_keep_to_the_truth(program, source_dir):
    """The edge-model card through a failed read, a good check, a bad read
    and a failed read again: its verdict and its lines come from the same
    answer at each step, and a failed read is told in words for the user.
    Then a flow's delete question: the focus starts on 取消, and Enter
    keeps the flow."""
    h = Harness(program, "settings-edge-truth", source_dir)
    record = os.path.join(h.root, "record.jsonl")
    script = os.path.join(h.root, "script.json")
    write_script(script, {"GET /edge-models/status": EDGE_UNREADABLE})
    h.extra_env.update({"ZOVA_FAKE_RECORD": record, "ZOVA_FAKE_SCRIPT": script})
    with h:
        s = open_mkflow_tab(h)
        s.execute("document.querySelector('[data-testid=\"mkflow-edge-card\"]').scrollIntoView();")

        def card_text():
            return text_of(s, "mkflow-edge-card") or ""

        # A failed read: a sentence for the user, nothing called ready.
        wait_until(lambda: text_of(s, "edge-read-error") == "环境检查失败：服务暂时不可用（500）", 60,
                   "the failed status read")
        check("Daemon HTTP" not in card_text(), f"the card shows the shell's words: {card_text()!r}")
        check(text_of(s, "edge-message") is None and text_of(s, "edge-ready") is None,
              f"a verdict beside a failed read: {card_text()!r}")
        check(colour_of(s, "edge-read-error") == ERR_COLOUR, f"read colour {colour_of(s, 'edge-read-error')}")
        check_seen(s, "edge-read-error", "edge-probe")
        screenshot(h, s, "settings-edge-1-read-failed.png", "edge-read-error")

        # The user's check: its verdict and the lines from the same answer.
        write_script(script, {"GET /edge-models/status": {"body": EDGE_READY}})
        s.click(by_test_id(s, "edge-probe"))
        wait_until(lambda: text_of(s, "edge-message") == "检查完成：环境已就绪", 30, "the check's verdict")
        check(s.execute(EDGE_LINES) == ["1.5B 文本：已就绪（运行时 可用）", "4B 视觉：已就绪（运行时 可用）", "已启用：是"],
              f"lines beside the ready verdict: {s.execute(EDGE_LINES)}")
        check(colour_of(s, "edge-message") == OK_COLOUR, f"verdict colour {colour_of(s, 'edge-message')}")
        check(text_of(s, "edge-read-error") is None, "the failed read's line stayed beside a good check")
        check_seen(s, "edge-message", "edge-probe")
        screenshot(h, s, "settings-edge-2-checked-ready.png", "edge-message")

        # A later timed read that finds files missing replaces the verdict.
        write_script(script, {"GET /edge-models/status": {"body": EDGE_MISSING}})
        wait_until(lambda: text_of(s, "edge-message") == "检查完成：缺少模型文件", 30, "the verdict of the next read")
        check(s.execute(EDGE_LINES) == ["1.5B 文本：未下载（运行时 可用）", "4B 视觉：未下载（运行时 缺失）", "已启用：否"],
              f"lines beside the missing-files verdict: {s.execute(EDGE_LINES)}")
        check(colour_of(s, "edge-message") == ERR_COLOUR, f"verdict colour {colour_of(s, 'edge-message')}")
        check("环境已就绪" not in card_text() and text_of(s, "edge-ready") is None,
              f"something still says ready: {card_text()!r}")
        screenshot(h, s, "settings-edge-3-read-missing.png", "edge-message")

        # A failed read takes the verdict away and says why.
        write_script(script, {"GET /edge-models/status": EDGE_UNREADABLE})
        wait_until(lambda: text_of(s, "edge-message") is None
                   and text_of(s, "edge-read-error") == "环境检查失败：服务暂时不可用（500）", 30,
                   "the failed read to replace the verdict")
        check("Daemon HTTP" not in card_text() and "检查完成" not in card_text(), f"card {card_text()!r}")
        check_seen(s, "edge-read-error", "edge-probe")
        check_window_on_screen(h, s)
        screenshot(h, s, "settings-edge-4-read-failed-again.png", "edge-read-error")

        # A good status says ready; a check that is refused after it leaves
        # no green "ready" above its red failure, nor does a refused read.
        write_script(script, {"GET /edge-models/status": {"body": EDGE_READY}})
        wait_until(lambda: text_of(s, "edge-ready") == "模型与运行时均就绪", 30, "the ready line of a good read")
        write_script(script, {"GET /edge-models/status": EDGE_REFUSED})
        s.click(by_test_id(s, "edge-probe"))
        wait_until(lambda: text_of(s, "edge-message") == "检查失败：服务拒绝了请求（404）", 30, "the refused check")
        check(text_of(s, "edge-ready") is None, f"ready beside the refused check: {card_text()!r}")
        check(colour_of(s, "edge-message") == ERR_COLOUR, f"refusal colour {colour_of(s, 'edge-message')}")
        check_seen(s, "edge-message", "edge-probe")
        screenshot(h, s, "settings-edge-5-check-refused.png", "edge-message")
        wait_until(lambda: text_of(s, "edge-read-error") == "环境检查失败：服务拒绝了请求（404）", 30,
                   "the refused timed read")
        check(text_of(s, "edge-ready") is None and "Daemon HTTP" not in card_text(),
              f"ready beside the refused read: {card_text()!r}")
        screenshot(h, s, "settings-edge-6-read-refused.png", "edge-read-error")

        # The delete question: 取消 has the focus, Enter keeps the flow.
        row = "mkflow-flow-trace_20260101080000"
        by_test_id(s, row)
        s.execute(f"document.querySelector('[data-testid=\"{row}\"]').scrollIntoView();")
        s.click(by_test_id(s, "mkflow-delete-trace_20260101080000"))
        box = wait_until(lambda: ruzo_e2e.page_box(s), 30, "the delete question")
        ruzo_e2e.check_page_box(box, SETTINGS_TITLE, "确定删除 mkflow「打开日报」？此操作不可恢复。", ["取消", "确定"])
        focused = s.execute("return document.activeElement && document.activeElement.dataset.testid;")
        check(focused == "page-dialog-cancel", f"the focus starts on {focused!r}")
        # Without keyboard focus no ring shows: the filled button says which answer Enter gives.
        fills = s.execute("return ['page-dialog-cancel', 'page-dialog-ok'].map((id) =>"
                          " getComputedStyle(document.querySelector(`[data-testid=\"${id}\"]`)).backgroundColor);")
        check(fills == ["rgb(79, 70, 229)", "rgb(255, 255, 255)"], f"取消 and 确定 filled {fills}")
        screenshot(h, s, "settings-delete-question.png", "page-dialog")
        h.screen_shot("settings-delete-question-screen")
        s.press_key("\ue007")
        wait_until(lambda: ruzo_e2e.page_box(s) is None, 30, "the question to close")
        s.click(by_test_id(s, "mkflow-refresh"))
        by_test_id(s, row)
        check(requests_to(record, "/mkflow/delete") == [], f"Enter deleted: {requests_to(record, '/mkflow/delete')}")


def dual_machine_tests_and_preview_forwards_a_click(program, source_dir):
    h = Harness(program, "settings-dual", source_dir)
    record = os.path.join(h.root, "record.jsonl")
    h.extra_env["ZOVA_FAKE_RECORD"] = record
    with h:
        s = open_mkflow_tab(h)
        by_test_id(s, "dm-toggle")
        wait_until(lambda: requests_to(record, "/edge-models/status"), 60, "the first reload to finish")
        s.execute("document.querySelector('[data-testid=\"dual-machine-card\"]').scrollIntoView();")
        s.execute("document.querySelector('[data-testid=\"dm-toggle\"]').click();")
        by_test_id(s, "dm-capture-section")
        check(s.execute("return document.querySelector('[data-testid=\"dm-hid-backend\"]').value;") == "hid_net",
              "the HID back end is not the network one")

        s.click(by_test_id(s, "dm-scan"))
        wait_until(lambda: text_of(s, "dm-message") == "扫描到 2 个设备", 30, "the device scan")
        options = s.execute("return [...document.querySelectorAll('[data-testid=\"dm-device\"] option')]"
                            ".map((o) => o.textContent);")
        check(options == ["设备 0 (1920x1080)", "设备 1 (1280x720)"], f"device options {options}")

        s.click(by_test_id(s, "dm-test-capture"))
        wait_until(lambda: text_of(s, "dm-message") == "采集卡测试成功", 30, "the capture test")
        loaded = wait_until(
            lambda: s.execute("const i = document.querySelector('[data-testid=\"dm-preview-img\"]');"
                              " return i && i.complete && i.naturalWidth > 0 ? i.naturalWidth : null;"),
            30, "the test image")
        check(loaded > 0, f"test image width {loaded}")
        s.click(by_test_id(s, "dm-test-hid"))
        hid = wait_until(lambda: text_of(s, "dm-hid-message") if (text_of(s, "dm-hid-message") or "").startswith("✅")
                         else None, 30, "the HID test")
        check(hid == "✅ 连接成功", f"HID message {hid!r}")
        s.execute("document.querySelector('[data-testid=\"dm-capture-section\"]').scrollIntoView();")
        screenshot(h, s, "settings-dual-machine.png", "dm-preview-img")

        s.click(by_test_id(s, "dm-open-preview"))
        s.switch_to_label("capture-preview")
        by_test_id(s, "screen-capture-preview")
        first = wait_until(lambda: s.execute(
            "const i = document.querySelector('[data-testid=\"capture-preview-img\"]'); return i ? i.src : null;"),
            30, "the first frame")
        wait_until(lambda: s.execute(
            "return document.querySelector('[data-testid=\"capture-preview-img\"]').src;") != first,
            30, "the next frame")
        wait_until(lambda: text_of(s, "capture-preview-fps") not in (None, "0 FPS"), 30, "the frame rate")
        hint = text_of(s, "capture-preview-hint")
        check(hint.endswith(" | 游戏机分辨率 1920x1080"), f"hint {hint!r}")
        screenshot(h, s, "capture-preview.png", "capture-preview-img")

        image = by_test_id(s, "capture-preview-img")
        s.perform([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
            {"type": "pointerMove", "origin": {ruzo_e2e.ELEMENT_KEY: image}, "x": 0, "y": 0},
            {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}])
        clicks = wait_until(lambda: requests_to(record, "/automation/hid-click"), 30, "the forwarded click")
        body = clicks[0]["body"]
        check(body["button"] == "left" and abs(body["x"] - 960) <= 3 and abs(body["y"] - 540) <= 3,
              f"click body {body}")

        # Watching only: nothing more is forwarded, and the frames keep coming.
        s.click(by_test_id(s, "capture-preview-switch"))
        wait_until(lambda: "仅观看" in (text_of(s, "capture-preview-switch") or ""), 10, "watch-only mode")
        s.press_key("a")
        before = s.execute("return document.querySelector('[data-testid=\"capture-preview-img\"]').src;")
        wait_until(lambda: s.execute(
            "return document.querySelector('[data-testid=\"capture-preview-img\"]').src;") != before,
            30, "frames while watching")
        check(requests_to(record, "/automation/hid-key") == [], "a key was forwarded while watching only")


TESTS = {
    "collection_is_built_from_a_recorded_flow": collection_is_built_from_a_recorded_flow,
    "edge_model_download_failure_says_why": edge_model_download_failure_says_why,
    "dual_machine_tests_and_preview_forwards_a_click": dual_machine_tests_and_preview_forwards_a_click,
    "edge_card_and_delete_question_keep_to_the_truth": edge_card_and_delete_question_keep_to_the_truth,
}

if __name__ == "__main__":
    ruzo_e2e.main(TESTS)
