// The page's main thread: the document, Web MIDI and the boxes. It asks for MIDI access, then
// starts the module, whose user-interface thread drives the controls through R9Page. It never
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
  var boxes = [];  // open boxes, the newest last: {token, layer, focus}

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

  function openBox(token, caption, build, extraClass) {
    var layer = document.createElement('div');
    layer.className = 'modal';
    var box = document.createElement('div');
    box.className = 'box' + (extraClass ? ' ' + extraClass : '');
    box.setAttribute('role', 'dialog');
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
    var entry = { token: token, layer: layer, focus: document.activeElement };
    var ok = build(box, function () { closeBox(entry); });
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
    entry.layer.remove();
    if (boxes.length) boxes[boxes.length - 1].layer.inert = false;
    else win.inert = ended;
    if (entry.focus && entry.focus.focus && !ended) entry.focus.focus();
    call('r9_web_box_closed', entry.token);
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

  [1, 2, 1004, 1007].forEach(function (id) {
    control(id).addEventListener('click', function () { action(id); });
  });
  [1000, 1001].forEach(function (id) {
    control(id).addEventListener('change', function () {
      selected[id] = control(id).selectedIndex;
      call('r9_web_selection', id, selected[id]);
    });
  });
  document.getElementById('about-link').addEventListener('click', function (e) {
    e.preventDefault();
    action(0x10);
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
    ended: function () {
      ended = true;
      win.querySelectorAll('button, select').forEach(function (c) { c.disabled = true; });
      win.inert = true;
      document.getElementById('ended').hidden = false;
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
    enable: function (id, on) { control(id).disabled = !on; },
    title: function (text) {
      document.title = text;
      document.getElementById('window-title').textContent = text;
    },
    text: function (id, text) { control(id).value = text; },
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
      openBox(token, 'About KORVEN R9 Updater', function (box, close) {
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
          link.href = URL.createObjectURL(new Blob([logText], { type: 'text/plain' }));
          link.title = logName;
          save.appendChild(link);
          save.appendChild(document.createTextNode(' (the last run: ' + logName + ')'));
        } else {
          save.textContent = 'No log yet: every update and version check writes one.';
        }
        box.appendChild(save);
        return ok;
      }, 'about');
    },
    closeBoxes: function () {
      // The updater is ending: its callers have stopped waiting for these.
      boxes.splice(0).forEach(function (b) { b.layer.remove(); });
    },
  };
})();

(async function start() {
  if (!window.crossOriginIsolated) {
    R9Page.problem('This page has to be served cross-origin isolated (the headers Cross-Origin-Opener-Policy: ' +
                   'same-origin and Cross-Origin-Embedder-Policy: require-corp): the updater cannot start.');
    R9Page.ended();
    return;
  }
  try {
    if (!navigator.requestMIDIAccess) throw new Error('this browser has no Web MIDI');
    Module.r9MidiAccess = await navigator.requestMIDIAccess({ sysex: true });
  } catch (e) {
    var why = (e && e.name ? e.name + ': ' : '') + (e && e.message ? e.message : String(e));
    Module.r9MidiProblem = 'MIDI access refused (' + why + ')';
    R9Page.problem('No MIDI access: ' + why + '. The port lists stay empty. Allow MIDI with System Exclusive ' +
                   'messages for this site and reload the page.');
  }
  var script = document.createElement('script');
  script.src = 'r9-updater.js';
  document.body.appendChild(script);
})();
