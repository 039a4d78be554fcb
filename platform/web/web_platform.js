// The page's side of the platform layer: the ports of the MIDIAccess that the page obtained
// (Module.r9MidiAccess, or Module.r9MidiProblem saying why there is none), the Web Locks and the
// screen wake lock.
// Every function here runs on the page's main thread, called from the module's threads through
// proxied calls; none of them blocks. Texts returned to the module are allocated in its heap
// and freed by it.
var R9WebPlatform = {
  inputs: {},
  outputs: {},
  locks: {},
  nextLock: 1,
  awake: 0,          // the update that wants the screen kept on; 0 when none
  awakeRuns: 0,
  wakeLock: null,    // the sentinel held for it
  wakeAsking: false,

  text: function (s) {
    var n = lengthBytesUTF8(s) + 1;
    var p = _malloc(n);
    stringToUTF8(s, p, n);
    return p;
  },

  // "problem\n" (empty when none), then "id\tname\n" for every port of one direction.
  list: function (outputs) {
    var access = Module['r9MidiAccess'];
    if (!access) return R9WebPlatform.text((Module['r9MidiProblem'] || 'no MIDI access') + '\n');
    var text = '\n';
    (outputs ? access.outputs : access.inputs).forEach(function (port) {
      if (port.state === 'disconnected') return;
      text += String(port.id).replace(/[\t\n]/g, ' ') + '\t' + String(port.name || '').replace(/[\t\n]/g, ' ') + '\n';
    });
    return R9WebPlatform.text(text);
  },

  find: function (ports, id) {
    var found = null;
    ports.forEach(function (port) {
      if (String(port.id) === id && port.state !== 'disconnected') found = port;
    });
    return found;
  },

  openInput: function (id, handle) {
    var access = Module['r9MidiAccess'];
    var port = access ? R9WebPlatform.find(access.inputs, id) : null;
    if (!port) return R9WebPlatform.text('the port has gone');
    R9WebPlatform.inputs[handle] = port;
    port.onmidimessage = function (event) {
      var data = event.data;
      if (!data || !data.length) return;
      var p = _malloc(data.length);
      HEAPU8.set(data, p);
      _r9_web_midi_in(handle, p, data.length);
      _free(p);
    };
    if (port.open) port.open().catch(function () {});
    return 0;
  },

  closeInput: function (handle) {
    var port = R9WebPlatform.inputs[handle];
    if (!port) return;
    delete R9WebPlatform.inputs[handle];
    port.onmidimessage = null;
    if (port.close) port.close().catch(function () {});
  },

  openOutput: function (id, handle) {
    var access = Module['r9MidiAccess'];
    var port = access ? R9WebPlatform.find(access.outputs, id) : null;
    if (!port) return R9WebPlatform.text('the port has gone');
    R9WebPlatform.outputs[handle] = port;
    if (port.open) port.open().catch(function () {});
    return 0;
  },

  closeOutput: function (handle) {
    var port = R9WebPlatform.outputs[handle];
    if (!port) return;
    delete R9WebPlatform.outputs[handle];
    if (port.close) port.close().catch(function () {});
  },

  // 0 when the browser took the message, else why not (a text in the module's heap).
  send: function (handle, pointer, length) {
    var port = R9WebPlatform.outputs[handle];
    if (!port) return R9WebPlatform.text('the port is closed');
    try {
      // A copy: the module's memory is shared, and the browser may keep the message queued.
      port.send(HEAPU8.slice(pointer, pointer + length));
      return 0;
    } catch (e) {
      return R9WebPlatform.text(String(e && e.message || e));
    }
  },

  // Asks for the named lock without waiting for it; stores 1 (held) or 2 (taken) at answer and
  // wakes the waiting thread. The lock is held until unlock(handle) or the page goes.
  tryLock: function (name, answer) {
    var handle = R9WebPlatform.nextLock++;
    var tell = function (value) {
      Atomics.store(HEAP32, answer >> 2, value);
      Atomics.notify(HEAP32, answer >> 2);
    };
    if (!navigator.locks) {
      // A browser without Web Locks: every tab is copy 1, as separate computers would be.
      tell(1);
      return handle;
    }
    navigator.locks.request(name, { ifAvailable: true }, function (lock) {
      if (!lock) {
        tell(2);
        return null;
      }
      tell(1);
      return new Promise(function (release) { R9WebPlatform.locks[handle] = release; });
    }).catch(function () { tell(2); });
    return handle;
  },

  unlock: function (handle) {
    var release = R9WebPlatform.locks[handle];
    delete R9WebPlatform.locks[handle];
    if (release) release();
  },

  // During an update the screen wake lock keeps the computer awake. The browser lets the lock
  // go when the page is hidden; it is asked for again when the page becomes visible. A browser
  // that refuses it, or has none, is told through Module.r9WakeLockProblem (the page's note;
  // an empty text once a lock is held); the update goes on either way.
  keepAwake: function (on) {
    R9WebPlatform.awake = on ? ++R9WebPlatform.awakeRuns : 0;
    if (on) {
      R9WebPlatform.askAwake();
      return;
    }
    var lock = R9WebPlatform.wakeLock;
    R9WebPlatform.wakeLock = null;
    if (lock) lock.release().catch(function () {});
  },

  askAwake: function () {
    var run = R9WebPlatform.awake;
    var tell = function (text) {
      if (Module['r9WakeLockProblem']) Module['r9WakeLockProblem'](text);
    };
    if (!run || R9WebPlatform.wakeAsking || (R9WebPlatform.wakeLock && !R9WebPlatform.wakeLock.released)) return;
    if (!navigator.wakeLock) {
      tell('this browser has no screen wake lock');
      return;
    }
    if (document.visibilityState !== 'visible') return;  // asked for when the page is shown
    R9WebPlatform.wakeAsking = true;
    navigator.wakeLock.request('screen').then(function (lock) {
      R9WebPlatform.wakeAsking = false;
      if (run !== R9WebPlatform.awake) {
        // That update has ended meanwhile; another may have begun.
        lock.release().catch(function () {});
        R9WebPlatform.askAwake();
        return;
      }
      R9WebPlatform.wakeLock = lock;
      tell('');
    }, function (e) {
      R9WebPlatform.wakeAsking = false;
      if (run === R9WebPlatform.awake) tell((e && e.name ? e.name + ': ' : '') + (e && e.message ? e.message : String(e)));
    });
  },
};

// The module's script runs in its workers too, which have no document.
if (typeof document !== 'undefined') {
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'visible') R9WebPlatform.askAwake();
  });
}
