// The development workspace's page: pairing, the device and its cameras with their health, and
// for each camera a live view ("view") and a single frame ("context-frame") over WebRTC. It talks
// to devcloud's control API only; the browser and the Zederez meet directly for the media.
'use strict';

const $ = (id) => document.getElementById(id);
let state = null;

async function control(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const r = await fetch('/control/' + path, init);
  const text = await r.text();
  let json = null;
  try { json = text ? JSON.parse(text) : null; } catch (e) { json = null; }
  if (!r.ok) throw new Error((json && json.error) || ('status ' + r.status));
  return json;
}

function text(tag, value, cls) {
  const e = document.createElement(tag);
  e.textContent = value;
  if (cls) e.className = cls;
  return e;
}

function health(report, cameraId) {
  const cams = (report && Array.isArray(report.cameras)) ? report.cameras : [];
  const h = cams.find((c) => c.cameraId === cameraId);
  if (!h) return { label: 'no report', cls: 'bad' };
  if (h.error) return { label: h.error, cls: 'bad' };
  if (!h.lastFrame) return { label: 'no frame yet', cls: 'bad' };
  const age = Math.max(0, Math.round((Date.now() - h.lastFrame) / 1000));
  return { label: 'receiving (frame ' + age + ' s ago)', cls: age < 10 ? 'ok' : 'bad' };
}

function render() {
  const pending = $('pending-codes');
  pending.replaceChildren();
  for (const p of state.pairings) {
    if (!p.confirmed) pending.appendChild(text('li', p.code + ' (' + (p.name || 'unnamed') + ')'));
  }
  const devices = state.devices.filter((d) => d.paired && !d.revoked);
  const dl = $('device-list');
  dl.replaceChildren();
  if (!devices.length) dl.textContent = 'No device paired yet.';
  for (const d of devices) {
    const seen = d.lastSeenAt ? new Date(d.lastSeenAt).toLocaleTimeString() : 'never';
    const status = (d.statusReport && d.statusReport.status) || 'unknown';
    dl.appendChild(text('p', (d.name || d.id) + ': ' + status + ', last seen ' + seen));
  }
  const report = devices.length ? devices[0].statusReport : null;
  const cl = $('camera-list');
  cl.replaceChildren();
  if (!state.cameras.length) { cl.textContent = 'No camera.'; return; }
  const table = document.createElement('table');
  for (const c of state.cameras) {
    const row = document.createElement('tr');
    row.dataset.camera = c.id;
    row.appendChild(text('td', (c.data && c.data.name) || c.name || c.id));
    const h = health(report, c.id);
    row.appendChild(text('td', h.label, h.cls + ' health'));
    const actions = document.createElement('td');
    const live = text('button', 'Live');
    live.className = 'live';
    live.onclick = () => startLive(c.id);
    const frame = text('button', 'Frame');
    frame.className = 'frame';
    frame.onclick = () => fetchFrame(c.id);
    actions.append(live, frame);
    row.appendChild(actions);
    table.appendChild(row);
  }
  cl.appendChild(table);
}

async function refresh() {
  try {
    state = await control('GET', 'state');
    $('clock').textContent = new Date(state.serverTime).toLocaleTimeString();
    render();
  } catch (e) {
    $('clock').textContent = 'workspace unreachable';
  }
}

// The offer with every candidate: the command carries one description, there is no trickle ICE.
async function completeOffer(pc) {
  await pc.setLocalDescription(await pc.createOffer());
  if (pc.iceGatheringState !== 'complete') {
    await new Promise((resolve) => {
      const done = () => { if (pc.iceGatheringState === 'complete') resolve(); };
      pc.addEventListener('icegatheringstatechange', done);
      setTimeout(resolve, 5000);
    });
  }
  return pc.localDescription.sdp;
}

// Sends a command and waits for its acknowledgement: the result record, or an error code.
async function command(type, payload) {
  const c = await control('POST', 'commands', { type, payload });
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 250));
    const s = await control('GET', 'state');
    const found = s.commands.find((x) => x.id === c.id);
    if (found && found.acknowledged) {
      if (found.errorCode) throw new Error(found.errorCode);
      return found.result;
    }
  }
  throw new Error('no answer from the Zederez');
}

let session = null;
function endSession() {
  if (session) session.close();
  session = null;
}

function showViewer(cameraId, what) {
  $('viewer').hidden = false;
  $('viewer-title').textContent = what + ': ' + cameraId;
  $('viewer-status').textContent = 'connecting...';
}

async function startLive(cameraId) {
  endSession();
  showViewer(cameraId, 'Live');
  const video = $('live');
  const pc = new RTCPeerConnection();
  session = pc;
  pc.addTransceiver('video', { direction: 'recvonly' });
  pc.ontrack = (ev) => { video.srcObject = ev.streams[0] || new MediaStream([ev.track]); };
  try {
    const answer = await command('view', { cameraId, sdp: await completeOffer(pc) });
    await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
    video.dataset.answeredAt = String(Date.now());
    $('viewer-status').textContent = 'playing';
  } catch (e) {
    $('viewer-status').textContent = 'live view failed: ' + e.message;
    endSession();
  }
}

async function sha256Hex(bytes) {
  const digest = await crypto.subtle.digest('SHA-256', bytes);
  return Array.from(new Uint8Array(digest)).map((b) => b.toString(16).padStart(2, '0')).join('');
}

async function fetchFrame(cameraId) {
  endSession();
  showViewer(cameraId, 'Frame');
  const img = $('frame');
  const pc = new RTCPeerConnection();
  session = pc;
  const channel = pc.createDataChannel('frame');
  channel.binaryType = 'arraybuffer';
  const parts = [];
  const received = new Promise((resolve, reject) => {
    channel.onmessage = (ev) => {
      if (typeof ev.data === 'string') {
        if (ev.data === 'done') resolve();
        return;
      }
      parts.push(new Uint8Array(ev.data));
    };
    channel.onclose = () => reject(new Error('channel closed before the frame was complete'));
  });
  try {
    const answer = await command('context-frame', { cameraId, sdp: await completeOffer(pc) });
    await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
    await received;
    const size = parts.reduce((n, p) => n + p.length, 0);
    const jpeg = new Uint8Array(size);
    let at = 0;
    for (const p of parts) { jpeg.set(p, at); at += p.length; }
    img.dataset.sha256 = await sha256Hex(jpeg);
    img.dataset.messages = String(parts.length);
    img.dataset.bytes = String(size);
    img.dataset.capturedAt = answer.capturedAt || '';
    img.src = URL.createObjectURL(new Blob([jpeg], { type: 'image/jpeg' }));
    $('viewer-status').textContent = 'frame of ' + size + ' bytes captured ' + (answer.capturedAt || '');
  } catch (e) {
    $('viewer-status').textContent = 'frame failed: ' + e.message;
  } finally {
    endSession();
  }
}

$('pair-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const code = $('pair-code').value.trim();
  try {
    await control('POST', 'pairings/' + encodeURIComponent(code) + '/confirm');
    $('pair-status').textContent = 'paired';
    $('pair-code').value = '';
  } catch (e) {
    $('pair-status').textContent = 'pairing failed: ' + e.message;
  }
  refresh();
});

refresh();
setInterval(refresh, 2000);
