// The page's main thread: the document, Web MIDI and the boxes. It sees that the page is
// cross-origin isolated (through the site's service worker where the host sends no headers),
// asks for MIDI access, then starts the module, whose user-interface thread drives the controls through R9Page. It never
// waits for the module: the user's actions are handed over with r9_web_action and return at once.
'use strict';

var Module = {
  print: function (text) { console.log(text); },
  printErr: function (text) { console.warn(text); },
  r9MidiAccess: null,
  r9MidiProblem: '',
  // The screen wake lock of an update refused or missing (empty: held); the update goes on.
  r9WakeLockProblem: function (why) {
    var note = document.getElementById('awake');
    note.textContent = why ? 'The computer may go to sleep during this update: the browser does not keep the ' +
                             'screen on (' + why + '). Keep this page in view until the update ends.' : '';
    note.hidden = !why;
  },
};

var R9Page = (function () {
  var win = document.getElementById('window');
  var ended = false;
  var started = false;
  var selected = { 1000: -1, 1001: -1 };
  var boxes = [];  // open boxes, the newest last: {token, layer, focus, cleanups}
  var lastFocused = null;  // the window's control that last had the focus

  function control(id) { return win.querySelector('[data-id="' + id + '"]'); }

  function call(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    if (Module['_' + name]) Module['_' + name].apply(null, args);
  }

  // A command of the dialog, as its button (or the About link, or Escape) sends it.
  function action(id) {
    if (ended || !started) return;
    call('r9_web_action', id);
  }

  function running() {
    // Running: both lists are disabled (after an update they are enabled again).
    return started && !ended && control(1000).disabled && control(1001).disabled;
  }

  // --- The boxes ---------------------------------------------------------------------------

  // A box: an alertdialog (a message the user has to answer) or a dialog (the About box), modal
  // over the page; the focus moves to its OK button and back to where it was when it closes.
  function openBox(token, caption, build, extraClass, role) {
    var layer = document.createElement('div');
    layer.className = 'modal';
    var box = document.createElement('div');
    box.className = 'box' + (extraClass ? ' ' + extraClass : '');
    box.setAttribute('role', role || 'alertdialog');
    box.setAttribute('aria-modal', 'true');
    var captionId = 'box-caption-' + token;
    box.setAttribute('aria-labelledby', captionId);
    var bar = document.createElement('div');
    bar.className = 'caption';
    var title = document.createElement('span');
    title.id = captionId;
    title.className = 'box-caption';
    title.textContent = caption;
    bar.appendChild(title);
    box.appendChild(bar);
    var entry = { token: token, layer: layer, focus: document.activeElement, cleanups: [] };
    var ok = build(box, function () { closeBox(entry); }, function (cleanup) { entry.cleanups.push(cleanup); });
    layer.appendChild(box);
    document.body.appendChild(layer);
    win.inert = true;
    boxes.forEach(function (b) { b.layer.inert = true; });
    boxes.push(entry);
    ok.focus();
  }

  function okButton(onClick) {
    var ok = document.createElement('button');
    ok.type = 'button';
    ok.textContent = 'OK';
    ok.setAttribute('data-id', '1');
    ok.addEventListener('click', onClick);
    return ok;
  }

  function closeBox(entry) {
    var i = boxes.indexOf(entry);
    if (i < 0) return;
    boxes.splice(i, 1);
    removeBox(entry);
    if (boxes.length) boxes[boxes.length - 1].layer.inert = false;
    else win.inert = ended;
    if (!ended && !boxes.length) giveFocusBack(entry.focus);
    call('r9_web_box_closed', entry.token);
  }

  // The focus goes back where it was before the box; when that control is disabled (a command
  // running), it goes back to it once it is enabled again (enable below).
  function giveFocusBack(to) {
    if (!to || to === document.body || !to.isConnected || to.disabled) to = lastFocused;
    if (to && to.focus && !to.disabled) to.focus();
  }

  function removeBox(entry) {
    entry.layer.remove();
    entry.cleanups.splice(0).forEach(function (cleanup) { cleanup(); });
  }

  // The version report: a line per label, its columns apart.
  function reportTable(text) {
    var table = document.createElement('table');
    text.split('\n').forEach(function (line) {
      var row = table.insertRow();
      line.split('\t').filter(function (c) { return c.length; }).forEach(function (cell) {
        row.insertCell().textContent = cell;
      });
    });
    return table;
  }

  // --- Keys: Enter and Escape as in the window -----------------------------------------------

  document.addEventListener('keydown', function (e) {
    if (e.key === 'Enter' && e.repeat) {
      // A held Enter starts nothing: the key that closed a box would go on pressing "Execute".
      e.preventDefault();
      e.stopPropagation();
      return;
    }
    var top = boxes[boxes.length - 1];
    if (top) {
      var onButton = document.activeElement && /^(BUTTON|A)$/.test(document.activeElement.tagName) &&
                     top.layer.contains(document.activeElement);
      if (e.key === 'Escape' || (e.key === 'Enter' && !onButton)) {
        e.preventDefault();
        closeBox(top);
      }
      return;
    }
    if (ended || !started) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      control(2).click();
    } else if (e.key === 'Enter') {
      var focused = document.activeElement;
      if (focused && (focused.tagName === 'BUTTON' || focused.tagName === 'A')) return;  // clicks itself
      e.preventDefault();
      var execute = control(1);
      if (!execute.disabled) execute.click();
    }
  }, true);

  win.addEventListener('focusin', function (e) { lastFocused = e.target; });

  [1, 2, 1004, 1007].forEach(function (id) {
    control(id).addEventListener('click', function () { action(id); });
  });
  [1000, 1001].forEach(function (id) {
    control(id).addEventListener('change', function () {
      selected[id] = control(id).selectedIndex;
      call('r9_web_selection', id, selected[id]);
    });
  });
  var aboutLink = document.getElementById('about-link');
  aboutLink.addEventListener('click', function (e) {
    e.preventDefault();
    action(0x10);
  });
  aboutLink.addEventListener('keydown', function (e) {
    // A link acting as a button: Space presses it too.
    if (e.key !== ' ') return;
    e.preventDefault();
    aboutLink.click();
  });
  window.addEventListener('beforeunload', function (e) {
    if (!running()) return;
    e.preventDefault();
    e.returnValue = '';
  });

  function problem(text) {
    var line = document.getElementById('problem');
    line.textContent = text;
    line.hidden = false;
  }

  return {
    control: control,
    problem: problem,
    ready: function () { started = true; },
    isStarted: function () { return started || ended; },
    // The updater has ended; withReload: the page says that a reload starts it again (not when
    // the problem line says what to change first).
    ended: function (withReload) {
      ended = true;
      win.querySelectorAll('button, select').forEach(function (c) { c.disabled = true; });
      win.inert = true;
      if (withReload !== false) document.getElementById('ended').hidden = false;
    },
    running: running,
    resetList: function (id) {
      var list = control(id);
      list.length = 0;
      selected[id] = -1;
      list.selectedIndex = -1;
    },
    addItem: function (id, name) {
      var list = control(id);
      list.add(new Option(name));
      // A filled list gets no selection of its own; only the dialog selects.
      list.selectedIndex = selected[id];
    },
    select: function (id, index) {
      selected[id] = index;
      control(id).selectedIndex = index;
    },
    enable: function (id, on) {
      var c = control(id);
      c.disabled = !on;
      var nowhere = !document.activeElement || document.activeElement === document.body;
      if (on && c === lastFocused && nowhere && !boxes.length && !ended) c.focus();
    },
    title: function (text) {
      document.title = text;
      document.getElementById('window-title').textContent = text;
    },
    text: function (id, text) {
      var c = control(id);
      c.value = text;
      c.title = text;  // a line longer than the dialog ends in an ellipsis: all of it on hover
    },
    range: function (maximum) {
      var p = control(1002);
      p.setAttribute('aria-valuemax', String(maximum));
      R9Page.position(Number(p.getAttribute('aria-valuenow')));
    },
    position: function (value) {
      var p = control(1002);
      var maximum = Number(p.getAttribute('aria-valuemax')) || 1;
      var v = Math.max(0, Math.min(value, maximum));
      p.setAttribute('aria-valuenow', String(v));
      p.setAttribute('aria-valuetext', Math.round(100 * v / maximum) + '%');
      p.firstElementChild.style.width = (100 * v / maximum) + '%';
    },
    box: function (token, caption, text, icon) {
      openBox(token, caption, function (box, close) {
        var content = document.createElement('div');
        content.className = 'content';
        var mark = document.createElement('div');
        mark.className = 'icon ' + (icon === 0 ? 'stop' : 'information');
        mark.textContent = icon === 0 ? '\u00d7' : 'i';
        mark.setAttribute('aria-hidden', 'true');
        content.appendChild(mark);
        var body = document.createElement('div');
        body.className = 'text';
        body.id = 'box-text-' + token;
        box.setAttribute('aria-describedby', body.id);
        if (icon === 0) body.textContent = text;
        else body.appendChild(reportTable(text));
        content.appendChild(body);
        box.appendChild(content);
        var buttons = document.createElement('div');
        buttons.className = 'buttons';
        var ok = okButton(close);
        buttons.appendChild(ok);
        box.appendChild(buttons);
        return ok;
      });
    },
    // The About box of the window's template, with the last run's log to save.
    about: function (token, titleLine, notice, logName, logText) {
      openBox(token, 'About KORVEN R9 Updater', function (box, close, onClosed) {
        var client = document.createElement('div');
        client.className = 'client';
        var icon = document.createElement('img');
        icon.src = 'r9-icon.png';
        icon.alt = '';
        icon.className = 'du';
        icon.style.cssText = '--x:11;--y:17;--w:20;--h:20';
        var line = document.createElement('input');
        line.readOnly = true;
        line.className = 'du line';
        line.setAttribute('data-id', '1003');
        line.value = titleLine;
        line.style.cssText = '--x:39;--y:19;--w:134;--h:14';
        var text = document.createElement('div');
        text.className = 'du label';
        text.textContent = notice;
        text.style.cssText = '--x:40;--y:44;--w:188;--h:8';
        var ok = okButton(close);
        ok.className = 'du';
        ok.style.cssText = '--x:178;--y:6;--w:50;--h:16';
        client.append(icon, text, ok, line);
        box.appendChild(client);
        var save = document.createElement('p');
        save.className = 'save';
        if (logText) {
          var link = document.createElement('a');
          link.textContent = 'Save log';
          link.download = logName;
          // The log's object URL lives as long as the box: a download started from it has
          // its own copy, and each opening makes a new one.
          var url = URL.createObjectURL(new Blob([logText], { type: 'text/plain' }));
          onClosed(function () { URL.revokeObjectURL(url); });
          link.href = url;
          link.title = logName;
          save.appendChild(link);
          save.appendChild(document.createTextNode(' (the last run: ' + logName + ')'));
        } else {
          save.textContent = 'No log yet: every update and version check writes one.';
        }
        box.appendChild(save);
        return ok;
      }, 'about', 'dialog');
    },
    closeBoxes: function () {
      // The updater is ending: its callers have stopped waiting for these.
      boxes.splice(0).forEach(removeBox);
    },
  };
})();

// A text of the browser's as the end of a sentence of ours: without its own full stop.
function clause(text) { return String(text).replace(/[\s.]+$/, ''); }

// Shared memory needs a cross-origin isolated page. A host that sends the two headers gives
// one at once; on any other the site's service worker (sw.js) adds them, and the page reloads
// itself once when the worker first controls it. Resolves 'start' when the updater can start,
// 'reload' when the page reloads, 'missing' when it has said what is missing.
async function isolate() {
  var serviceWorker = navigator.serviceWorker;
  if (window.crossOriginIsolated) {
    // Installable and offline: the worker keeps this build in its cache.
    if (serviceWorker) serviceWorker.register('sw.js').catch(function () {});
    try { sessionStorage.removeItem('r9-isolation-reload'); } catch (e) { /* no storage: no guard needed */ }
    return 'start';
  }
  var headers = 'the headers Cross-Origin-Opener-Policy: same-origin and Cross-Origin-Embedder-Policy: require-corp';
  if (!serviceWorker) {
    R9Page.problem('The updater cannot start: it needs a cross-origin isolated page, which this site gets from ' +
                   'its service worker, and this window offers the page none (a private window may have none; ' +
                   'a page not served over HTTPS has none). Open the page in a normal window over HTTPS, or ' +
                   'host the site with ' + headers + '.');
    return 'missing';
  }
  var reloaded = null;
  try {
    reloaded = sessionStorage.getItem('r9-isolation-reload');
    sessionStorage.removeItem('r9-isolation-reload');
  } catch (e) {
    reloaded = 'no storage';
  }
  if (reloaded) {
    // Reloaded once already, still not isolated: no second reload.
    R9Page.problem('The updater cannot start: the site\'s service worker, which makes the page cross-origin ' +
                   'isolated, did not take the page over' +
                   (reloaded === 'no storage' ? ' (this window keeps no session storage)' : '') +
                   '. A forced reload bypasses it: reload the page normally. Else host the site with ' +
                   headers + '.');
    return 'missing';
  }
  try {
    await serviceWorker.register('sw.js');
    await serviceWorker.ready;
  } catch (e) {
    R9Page.problem('The updater cannot start: the site\'s service worker, which makes the page cross-origin ' +
                   'isolated, could not be installed (' + clause(e && e.message || e) + '). Host the site with ' +
                   headers + '.');
    return 'missing';
  }
  sessionStorage.setItem('r9-isolation-reload', '1');
  location.reload();
  return 'reload';
}

(async function start() {
  var isolation = await isolate();
  if (isolation !== 'start') {
    if (isolation === 'missing') R9Page.ended(false);
    return;
  }
  // With ?simulate= the simulated device is listed whatever the browser answers: no note then.
  var simulated = new URLSearchParams(location.search).has('simulate');
  try {
    if (!navigator.requestMIDIAccess) {
      var none = new Error('this browser has no Web MIDI');
      none.name = 'NotSupportedError';
      throw none;
    }
    Module.r9MidiAccess = await navigator.requestMIDIAccess({ sysex: true });
  } catch (e) {
    var name = e && e.name ? e.name : 'Error';
    var why = name + ': ' + clause(e && e.message ? e.message : String(e));
    Module.r9MidiProblem = 'no MIDI access (' + why + ')';
    if (!simulated && (name === 'NotAllowedError' || name === 'SecurityError')) {
      R9Page.problem('MIDI access was refused for this page, so the port lists stay empty. To allow it, open ' +
                     'the browser\'s site settings for this page (the icon at the left of the address bar), ' +
                     'set MIDI devices to Allow, and reload the page.');
    } else if (!simulated) {
      R9Page.problem('This computer or browser offers no MIDI system (' + why + '), so the port lists stay ' +
                     'empty. Open the page in a browser with Web MIDI (Chrome, Edge or Opera) on a computer ' +
                     'with MIDI.');
    }
  }
  var script = document.createElement('script');
  script.src = 'r9-updater.js';
  document.body.appendChild(script);
})();
