#include "desktop/page_script.h"

#include <nlohmann/json.hpp>

#include "desktop/assets.h"

namespace ruzo::desktop {
namespace {

// Installed at document start in the top frame of our pages only. It is
// the one place that knows the transport: POSTs to the IPC scheme, events
// delivered by the native side through __RUZO_DISPATCH__. page_script()
// calls it with the window's label, the services' ports and the window's
// title.
constexpr const char* kScript = R"JS(
(function (LABEL, SERVICES, TITLE) {
  'use strict';
  if (window.top !== window || location.protocol !== 'ruzo:' || location.host !== 'localhost') return;
  if (Object.prototype.hasOwnProperty.call(window, '__RUZO__')) return;

  var IPC = 'ruzo-ipc://localhost/';
  var handlers = new Map();
  var nextId = 1;
  var nativeFetch = window.fetch.bind(window);
  var stringify = JSON.stringify;
  var parse = JSON.parse;

  function invoke(name, args) {
    var body;
    try {
      body = stringify(args === undefined || args === null ? {} : args);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return nativeFetch(IPC + encodeURIComponent(String(name)), {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain;charset=UTF-8' },
      body: body,
      cache: 'no-store'
    }).then(function (response) {
      return response.text().then(function (text) {
        if (response.ok) return text === '' ? null : parse(text);
        throw text;
      });
    }, function (error) {
      throw String(error && error.message ? error.message : error);
    });
  }

  // The handlers are walked in place: one that stops listening while an
  // event is delivered is skipped from then on, and none can be added in
  // the middle, since listening waits for the shell's answer.
  function deliver(event, payload) {
    var forEvent = handlers.get(event);
    if (!forEvent) return;
    var it = forEvent.values();
    for (var step = it.next(); !step.done; step = it.next()) {
      try {
        step.value({ event: event, payload: payload });
      } catch (e) {
        console.error('[bridge] event handler failed:', e);
      }
    }
  }

  // Batches not delivered yet, in order: empty unless a fetched payload
  // holds back what came after it.
  var backlog = [];
  var fetching = false;

  // Delivers at once, in order, until a payload must be fetched; that one
  // holds back the rest (of its batch and of later ones) until it is in.
  function drain() {
    while (backlog.length > 0) {
      var batch = backlog[0];
      while (batch.next < batch.items.length) {
        var item = batch.items[batch.next++];
        if (!item) continue;
        if (typeof item.ref === 'number') {
          fetching = true;
          invoke('event:fetch', { id: item.ref }).then(function (payload) {
            deliver(item.event, payload);
          }, function (e) {
            console.error('[bridge] event payload fetch failed:', e);
          }).then(function () {
            fetching = false;
            drain();
          });
          return;
        }
        deliver(item.event, item.payload);
      }
      backlog.shift();
    }
  }

  // The native side hands over each batch as the JSON text of its array.
  function dispatch(text) {
    var items;
    try {
      items = typeof text === 'string' ? parse(text) : text;
    } catch (e) {
      console.error('[bridge] event batch unreadable:', e);
      return;
    }
    if (!Array.isArray(items) || items.length === 0) return;
    backlog.push({ items: items, next: 0 });
    if (!fetching) drain();
  }

  function listen(event, handler) {
    event = String(event);
    return invoke('event:listen', { event: event }).then(function () {
      var id = nextId++;
      if (!handlers.has(event)) handlers.set(event, new Map());
      handlers.get(event).set(id, handler);
      var active = true;
      return function unlisten() {
        if (!active) return;
        active = false;
        var forEvent = handlers.get(event);
        if (forEvent) {
          forEvent.delete(id);
          if (forEvent.size === 0) handlers.delete(event);
        }
        invoke('event:unlisten', { event: event }).catch(function () {});
      };
    });
  }

  function call(name) {
    return function (args) { return invoke(name, args); };
  }

  var api = Object.freeze({
    label: LABEL,
    title: TITLE,
    services: Object.freeze({ daemon: SERVICES.daemon, tts: SERVICES.tts }),
    invoke: invoke,
    listen: listen,
    window: Object.freeze({
      scaleFactor: call('window:scale_factor'),
      innerPosition: call('window:inner_position'),
      outerPosition: call('window:outer_position'),
      innerSize: call('window:inner_size'),
      outerSize: call('window:outer_size'),
      currentMonitor: call('window:current_monitor'),
      primaryMonitor: call('window:primary_monitor'),
      availableMonitors: call('window:available_monitors'),
      setSize: function (size) { return invoke('window:set_size', size).then(function () {}); },
      setPosition: function (pos) { return invoke('window:set_position', pos).then(function () {}); },
      startDragging: function () { return invoke('window:start_dragging').then(function () {}); },
      setIgnoreCursorEvents: function (ignore) {
        return invoke('window:set_ignore_cursor_events', { ignore: !!ignore }).then(function () {});
      },
      close: function () { return invoke('window:close').then(function () {}); },
      isVisible: call('window:is_visible'),
      isFocused: call('window:is_focused')
    }),
    dialog: Object.freeze({
      open: function (options) { return invoke('dialog:open', { options: options || {} }); }
    }),
    shell: Object.freeze({
      open: function (url) { return invoke('shell:open', { url: String(url) }).then(function () {}); }
    }),
    convertFileSrc: function (path) {
      return 'ruzo-asset://localhost/' + LOCAL_FILE_KEY + '/' + encodeURIComponent(String(path));
    }
  });

  // The media backend streams only http(s) and blob URLs, not our schemes:
  // a media element given one of our URLs plays it from a blob of the
  // fetched bytes instead (fetched once per URL).
  var mediaBlobs = new Map();
  function ourMediaUrl(value) {
    // An empty source is no address of ours (it would resolve to the page).
    if (value === undefined || value === null || String(value).trim() === '') return null;
    try {
      var url = new URL(String(value), location.href);
      return url.protocol === 'ruzo:' || url.protocol === 'ruzo-asset:' ? url.href : null;
    } catch (e) {
      return null;
    }
  }
  function mediaBlobUrl(href) {
    if (!mediaBlobs.has(href)) {
      mediaBlobs.set(href, nativeFetch(href).then(function (response) {
        if (!response.ok) throw new Error('status ' + response.status);
        return response.blob();
      }).then(function (blob) {
        return URL.createObjectURL(blob);
      }));
      mediaBlobs.get(href).catch(function () { mediaBlobs.delete(href); });
    }
    return mediaBlobs.get(href);
  }
  // The page API must exist even where the media shim cannot be installed.
  try {
    var srcProperty = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'src');
    var setAttribute = Element.prototype.setAttribute;
    var removeAttribute = Element.prototype.removeAttribute;
    function setMediaSource(element, value) {
      var href = ourMediaUrl(value);
      if (!href) {
        element.__ruzoMediaSrc = undefined;
        return srcProperty.set.call(element, value);
      }
      element.__ruzoMediaSrc = href;
      mediaBlobUrl(href).then(function (blobUrl) {
        if (element.__ruzoMediaSrc === href) srcProperty.set.call(element, blobUrl);
      }, function (e) {
        console.error('[bridge] media load failed:', href, e);
      });
    }
    if (srcProperty && srcProperty.set) {
      Object.defineProperty(HTMLMediaElement.prototype, 'src', {
        configurable: true,
        enumerable: srcProperty.enumerable,
        get: function () {
          return this.__ruzoMediaSrc !== undefined ? this.__ruzoMediaSrc : srcProperty.get.call(this);
        },
        set: function (value) { setMediaSource(this, value); }
      });
      Element.prototype.setAttribute = function (name, value) {
        if (this instanceof HTMLMediaElement && String(name).toLowerCase() === 'src') {
          return setMediaSource(this, value);
        }
        return setAttribute.call(this, name, value);
      };
      // A source taken away is no longer on its way either: a blob still
      // being fetched for it must not come back to the element.
      Element.prototype.removeAttribute = function (name) {
        if (this instanceof HTMLMediaElement && String(name).toLowerCase() === 'src') {
          this.__ruzoMediaSrc = undefined;
        }
        return removeAttribute.call(this, name);
      };
    }
    // As the page goes (pagehide), its media are let go of before the
    // document's teardown begins: each element paused and emptied (its
    // pipeline torn down now, not in the middle of the document's
    // destruction) and every blob URL revoked. Not at beforeunload: a
    // reload's old page then still runs, and releasing there left the web
    // process holding more with every reload.
    var releaseMedia = function () {
      var elements = document.querySelectorAll('video, audio');
      for (var i = 0; i < elements.length; ++i) {
        var element = elements[i];
        try {
          element.pause();
          element.__ruzoMediaSrc = undefined;
          if (element.hasAttribute('src')) {
            removeAttribute.call(element, 'src');
            element.load();
          }
        } catch (e) {
          console.error('[bridge] media release failed:', e);
        }
      }
      mediaBlobs.forEach(function (blobUrl) {
        blobUrl.then(function (url) { URL.revokeObjectURL(url); }, function () {});
      });
      mediaBlobs.clear();
    };
    window.addEventListener('pagehide', releaseMedia, true);
  } catch (e) {
    console.error('[bridge] media shim not installed:', e);
  }

  Object.defineProperty(window, '__RUZO__', { value: api, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__RUZO_DISPATCH__', {
    value: dispatch, writable: false, configurable: false, enumerable: false
  });
})
)JS";

// The body of the function every event batch is delivered through, its
// argument `batch` the JSON text of the batch. Always the same text, so the
// page compiles it once.
constexpr const char* kDispatchBody = R"JS(
window.__RUZO_DISPATCH__ && window.__RUZO_DISPATCH__(batch);
)JS";

// The script with this run's local-file key in place; the key is hex digits
// only, so it needs no quoting beyond the literal it lands in.
std::string script_with_key() {
  static const std::string script = [] {
    std::string text = kScript;
    const std::string marker = "LOCAL_FILE_KEY";
    const auto at = text.find(marker);
    text.replace(at, marker.size(), "'" + local_file_key() + "'");
    return text;
  }();
  return script;
}

}  // namespace

std::string page_script(const std::string& label, const PageServices& services,
                        const std::string& title) {
  // The label and the title go in as JSON string literals, never spliced as
  // raw text.
  nlohmann::json ports = {{"daemon", services.daemon}, {"tts", services.tts}};
  return script_with_key() + "(" + nlohmann::json(label).dump(-1, ' ', true) + ", " + ports.dump() +
         ", " +
         nlohmann::json(title).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) +
         ");\n";
}

const char* event_dispatch_body() {
  return kDispatchBody;
}

const char* key_count_script() {
  // The capture listeners on the window are registered before any page
  // script runs, so they see every key press and button that reach the top
  // frame, even one a page handler stops. A right
  // press whose context menu the page lets open has its release go to the
  // menu, never to the page: the menu's opening counts as that release.
  // The page says its counts as it goes (pagehide comes before the next
  // page's load is committed), so a load that replaces it mid-text still
  // says how far the text got in it (to kInputLeftHandler, named here).
  // Each document the script starts in takes a name of its own, which every
  // count it gives carries: an answer that reaches the window after the
  // page went is still known as the old page's. A document replaced in
  // place (document.open, then write) keeps this world, its listeners and
  // its counts, yet the page the input went to is gone as surely as by a
  // load: its root element is taken out of the document, which the
  // observer sees at the end of that task, before any input after it, and
  // the old document says its counts as a page going does, and the new one
  // takes a new name.
  return R"JS((() => {
  const modifiers = new Set(['Shift', 'Control', 'Alt', 'AltGraph', 'Meta', 'Super', 'Hyper',
                             'OS', 'CapsLock', 'NumLock', 'ScrollLock', 'Fn', 'FnLock',
                             'Symbol', 'SymbolLock']);
  let keys = 0;
  let buttons = 0;
  let open = 0;
  // A whole number below 2^53 (a JSON number read exactly), never 0.
  const name = () => {
    if (typeof crypto === 'object' && crypto.getRandomValues) {
      const words = crypto.getRandomValues(new Uint32Array(2));
      return (words[0] & 0x1fffff) * 0x100000000 + words[1] + 1;
    }
    return Math.floor(Math.random() * 0x1fffffffffffff) + 1;
  };
  let page = name();
  const say = () => {
    const handlers = window.webkit && window.webkit.messageHandlers;
    const handler = handlers && handlers.ruzoInputLeft;
    if (handler) handler.postMessage([keys, buttons, page]);
  };
  new MutationObserver((records) => {
    const rootTaken = records.some((record) => Array.prototype.some.call(
        record.removedNodes, (node) => node.nodeType === Node.ELEMENT_NODE));
    if (!rootTaken) return;
    say();
    page = name();
  }).observe(document, {childList: true});
  window.addEventListener('keydown', (event) => {
    if (event.isTrusted && !modifiers.has(event.key)) keys += 1;
  }, true);
  // One press or release comes as a pointer event, then as a mouse event
  // while the engine handles it; either may be missing (no mouse event
  // after a cancelled pointerdown, no pointer event for a button pressed
  // while the engine holds another down), so each counts once, whichever
  // comes.
  let pointerPress = false;
  let pointerRelease = false;
  const press = () => {
    buttons += 1;
    open += 1;
  };
  const release = () => {
    buttons += 1;
    if (open > 0) open -= 1;
  };
  window.addEventListener('pointerdown', (event) => {
    if (!event.isTrusted || event.pointerType !== 'mouse') return;
    press();
    pointerPress = true;
    setTimeout(() => { pointerPress = false; }, 0);
  }, true);
  window.addEventListener('mousedown', (event) => {
    if (!event.isTrusted) return;
    if (pointerPress) pointerPress = false; else press();
  }, true);
  window.addEventListener('pointerup', (event) => {
    if (!event.isTrusted || event.pointerType !== 'mouse') return;
    release();
    pointerRelease = true;
    setTimeout(() => { pointerRelease = false; }, 0);
  }, true);
  window.addEventListener('mouseup', (event) => {
    if (!event.isTrusted) return;
    if (pointerRelease) pointerRelease = false; else release();
  }, true);
  window.addEventListener('contextmenu', (event) => {
    if (!event.isTrusted || event.button !== 2 || open === 0) return;
    setTimeout(() => {
      if (event.defaultPrevented || open === 0) return;
      buttons += 1;
      open -= 1;
    }, 0);
  }, true);
  window.addEventListener('pagehide', say, true);
  globalThis.__ruzoKeyCount = () => keys;
  globalThis.__ruzoButtonCount = () => buttons;
  globalThis.__ruzoPage = () => page;
})();
)JS";
}

std::string frame_at_query(double x, double y) {
  // The numbers go in as JSON numbers, never spliced as raw text.
  return std::string(R"JS(((x, y) => {
  const element = document.elementFromPoint(x, y);
  return element instanceof HTMLIFrameElement || element instanceof HTMLFrameElement
      || element instanceof HTMLObjectElement || element instanceof HTMLEmbedElement;
}))JS") + "(" +
         nlohmann::json(x).dump() + ", " + nlohmann::json(y).dump() + ")";
}

const char* key_count_query() {
  // A focused frame inside the page gets the keys itself; its element is
  // the top frame's active element.
  return "typeof __ruzoKeyCount !== 'function' ? null"
         " : [__ruzoKeyCount(), __ruzoButtonCount(),"
         " (document.activeElement instanceof HTMLIFrameElement"
         " || document.activeElement instanceof HTMLFrameElement"
         " || document.activeElement instanceof HTMLObjectElement"
         " || document.activeElement instanceof HTMLEmbedElement) ? 1 : 0,"
         " __ruzoPage()]";
}

}  // namespace ruzo::desktop
