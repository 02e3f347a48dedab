// The dispatch server's stand-in: a small Sails app on socket.io 2
// (Engine.IO 3), written from the agent's dispatch protocol. The agent
// reaches it with Sails virtual requests ("get" events) to
// "/dispatch/register/socket"; this app answers registrations, syncs and
// notices there, joins each socket to its channel and broadcasts encrypted
// commands on that channel when a test asks through the control routes.
//
// Everything it sees is appended to the log file as one JSON object a line
// (handshakes, closes, events, decrypted replies), so a test reads what
// reached the server.
//
// usage: node app.js --port-file FILE --log FILE [--port N] [--host ADDR]
//          [--tls-key FILE --tls-cert FILE] [--ping-interval MS]
//          [--ping-timeout MS]
// The port actually bound is written to the port file once the app listens.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

function parseArgs(argv) {
  const args = {port: 0, host: '127.0.0.1', pingInterval: 25000, pingTimeout: 60000};
  for (let i = 2; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, '');
    const value = argv[i + 1];
    if (value === undefined) throw new Error('missing value for ' + argv[i]);
    switch (name) {
      case 'port': args.port = Number(value); break;
      case 'host': args.host = value; break;
      case 'port-file': args.portFile = value; break;
      case 'log': args.log = value; break;
      case 'tls-key': args.tlsKey = value; break;
      case 'tls-cert': args.tlsCert = value; break;
      case 'ping-interval': args.pingInterval = Number(value); break;
      case 'ping-timeout': args.pingTimeout = Number(value); break;
      default: throw new Error('unknown option ' + argv[i]);
    }
  }
  if (!args.portFile || !args.log) throw new Error('--port-file and --log are required');
  return args;
}

const args = parseArgs(process.argv);

function log(entry) {
  fs.appendFileSync(args.log, JSON.stringify(Object.assign({time: Date.now()}, entry)) + '\n');
}

// The server's own key pair: its public half goes out as "key" in every
// registration answer; replies encrypted to it are decrypted for the log.
const serverKeys = crypto.generateKeyPairSync('rsa', {modulusLength: 2048});
const serverKeyText = serverKeys.publicKey.export({type: 'spki', format: 'der'}).toString('base64');

// How registrations are answered; changed by POST /control/answer.
const answer = {
  mode: 'code',           // 'code': pairing code; 'id': paired id
  uniqueCode: '1234',
  uniqueId: 'D1',
  url: 'http://dispatch.test/command',
  veriKey: 'verify-key-1',
  veriUrl: 'http://dispatch.test/verify',
  ackSyncs: true,
  ackNotices: true,       // "disconnect" and "cancelRegister" answered
  disconnectValue: 'disconnected',
  cancelValue: 'cancelled',
  withKey: true,          // false: the answers carry no "key"
};

// channel -> the agent's public keys, oldest first, one per registration.
const keysByChannel = new Map();
let lastChannel = null;

// OAEP with SHA-1 in pieces of the largest plaintext one block takes; the
// blocks are joined in order.
function encryptTo(keyText, plain) {
  const key = crypto.createPublicKey({key: Buffer.from(keyText, 'base64'), format: 'der', type: 'spki'});
  const blockBytes = key.asymmetricKeyDetails.modulusLength / 8;
  const pieceBytes = blockBytes - 2 * 20 - 2;
  const bytes = Buffer.from(plain, 'utf8');
  const blocks = [];
  for (let at = 0; at < bytes.length; at += pieceBytes) {
    blocks.push(crypto.publicEncrypt(
        {key, padding: crypto.constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha1'},
        bytes.subarray(at, at + pieceBytes)));
  }
  return Buffer.concat(blocks).toString('base64');
}

function decryptReply(data) {
  const bytes = Buffer.from(data, 'base64');
  const pieces = [];
  for (let at = 0; at < bytes.length; at += 256) {
    pieces.push(crypto.privateDecrypt(
        {key: serverKeys.privateKey, padding: crypto.constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha1'},
        bytes.subarray(at, at + 256)));
  }
  return Buffer.concat(pieces).toString('utf8');
}

function registrationAnswer(body) {
  const reply = {success: true};
  if (answer.withKey) reply.key = serverKeyText;
  if (answer.mode === 'id') {
    reply.uniqueId = answer.uniqueId;
    reply.url = answer.url;
    reply.veri_key = answer.veriKey;
    reply.veri_url = answer.veriUrl;
  } else {
    reply.uniqueCode = answer.uniqueCode;
    reply.url = answer.url;
  }
  if (typeof body.key === 'string' && body.key) {
    const channel = String(body.channel || '');
    if (!keysByChannel.has(channel)) keysByChannel.set(channel, []);
    keysByChannel.get(channel).push(body.key);
    lastChannel = channel;
  }
  return reply;
}

function onRegisterSocket(req, res) {
  const body = req.allParams();
  const event = String(body.event || '');
  const logged = Object.assign({}, body);
  if (typeof logged.key === 'string') logged.keyLength = logged.key.length;
  log({type: 'event', event, isSocket: Boolean(req.isSocket), body: logged});
  if (event === 'websocket_connect') {
    if (req.isSocket) sails.sockets.join(req, String(body.channel || ''));
    return res.json(registrationAnswer(body));
  }
  if (event === 'websocket_sync') {
    if (req.isSocket) sails.sockets.join(req, String(body.channel || ''));
    // An unacknowledged sync gets no answer at all.
    if (!answer.ackSyncs) return undefined;
    return res.json({success: true, event: 'websocket_sync'});
  }
  if ((event === 'disconnect' || event === 'cancelRegister') && !answer.ackNotices) return undefined;
  if (event === 'disconnect') return res.json({success: true, uuid: body.uuid, value: answer.disconnectValue});
  if (event === 'cancelRegister') return res.json({success: true, uuid: body.uuid, value: answer.cancelValue});
  if (event === 'newfile') return res.json({success: true, uuid: body.uuid});
  if (typeof body.data === 'string' && body.uuid !== undefined) {
    let plain = null;
    try {
      plain = decryptReply(body.data);
    } catch (e) {
      plain = null;
    }
    log({type: 'reply', uuid: body.uuid, plain});
    return res.json({success: true, uuid: body.uuid});
  }
  return res.json({success: true});
}

function onAnswer(req, res) {
  Object.assign(answer, req.body || {});
  log({type: 'control', what: 'answer', answer});
  return res.json(answer);
}

// Broadcasts a command on a channel, encrypted to the current, previous or
// an older registration's key.
function onCommand(req, res) {
  const body = req.body || {};
  const channel = body.channel !== undefined ? String(body.channel) : lastChannel;
  const keys = keysByChannel.get(channel) || [];
  const back = {current: 1, previous: 2, older: 3}[body.which || 'current'];
  if (!back || keys.length < back) return res.status(409).json({error: 'no such key', keys: keys.length});
  const data = encryptTo(keys[keys.length - back], JSON.stringify(body.command || {}));
  sails.sockets.broadcast(channel, channel, {data});
  log({type: 'control', what: 'command', channel, which: body.which || 'current'});
  return res.json({channel, sent: true});
}

function onDrop(req, res) {
  let dropped = 0;
  for (const socket of Object.values(sails.io.sockets.connected)) {
    socket.disconnect(true);
    dropped++;
  }
  log({type: 'control', what: 'drop', dropped});
  return res.json({dropped});
}

const config = {
  appPath: __dirname,
  port: args.port,
  explicitHost: args.host,
  environment: 'development',
  globals: false,
  log: {level: 'warn'},
  hooks: {
    grunt: false, orm: false, pubsub: false, blueprints: false, views: false, session: false,
    i18n: false, security: false,
  },
  paths: {tmp: path.join(path.dirname(args.log), 'sails-tmp')},
  sockets: {
    pingInterval: args.pingInterval,
    pingTimeout: args.pingTimeout,
    transports: ['websocket'],
    beforeConnect(handshake, proceed) {
      log({
        type: 'handshake', url: handshake.url, host: handshake.headers.host,
        userAgent: handshake.headers['user-agent'],
      });
      return proceed(undefined, true);
    },
  },
  routes: {
    'GET /dispatch/register/socket': onRegisterSocket,
    'POST /dispatch/register/socket': onRegisterSocket,
    'POST /control/answer': onAnswer,
    'POST /control/command': onCommand,
    'POST /control/drop': onDrop,
  },
};
if (args.tlsKey) config.ssl = {key: fs.readFileSync(args.tlsKey), cert: fs.readFileSync(args.tlsCert)};

// Sails takes port 0 for "unset" (its default 1337), so a free port is
// picked here first. Another program can take it before Sails binds: an
// EADDRINUSE that reaches the lift's callback is retried here; the one its
// HTTP server throws past that callback ends the app, and the test's peer
// starts it again.
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = require('net').createServer();
    probe.once('error', reject);
    probe.listen(0, args.host, () => {
      const port = probe.address().port;
      probe.close(() => resolve(port));
    });
  });
}

async function lift(triesLeft) {
  if (!args.port) config.port = await freePort();
  const sails = require('sails');
  sails.lift(config, (err) => {
    if (err) {
      if (!args.port && triesLeft > 0 && /EADDRINUSE/.test(String(err.stack || err))) {
        return sails.lower(() => lift(triesLeft - 1));
      }
      process.stderr.write('lift failed: ' + (err.stack || err) + '\n');
      process.exit(1);
    }
    global.sails = sails;
    sails.io.on('connection', (socket) => {
      const ws = socket.conn && socket.conn.transport && socket.conn.transport.socket;
      if (ws && typeof ws.on === 'function') ws.on('close', (code) => log({type: 'close', code}));
    });
    const port = sails.hooks.http.server.address().port;
    fs.writeFileSync(args.portFile + '.tmp', String(port));
    fs.renameSync(args.portFile + '.tmp', args.portFile);
  });
}

lift(5);

process.on('SIGTERM', () => process.exit(0));
