// The page bridge: recreates window.chrome.webview on top of the WebKit message handler "ulvo".
// Injected at document start into the top frame of every window; it runs again for every document
// and leaves no global name but window.chrome(.webview) and window.__ulvoDeskDeliver.
(function () {
  'use strict';
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ulvo;
  if (!handler || (window.chrome && window.chrome.webview)) return;

  var listeners = [];
  if (!window.chrome) window.chrome = {};
  window.chrome.webview = {
    // Pages pass JSON text themselves; anything else arrives as its string conversion.
    postMessage: function (m) {
      handler.postMessage(String(m));
    },
    addEventListener: function (type, fn) {
      if (type === 'message' && typeof fn === 'function') listeners.push(fn);
    },
    // Removes every occurrence of fn, whatever the type.
    removeEventListener: function (type, fn) {
      listeners = listeners.filter(function (f) { return f !== fn; });
    }
  };

  // The host delivers JSON texts here; each delivery runs over a copy of the list, so listeners
  // added or removed meanwhile take effect from the next one, and one that throws stops no other.
  Object.defineProperty(window, '__ulvoDeskDeliver', {
    value: function (text) {
      var copy = listeners.slice();
      for (var i = 0; i < copy.length; i++) {
        try {
          copy[i]({ data: text });
        } catch (e) {
          console.error(e);
        }
      }
    },
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
