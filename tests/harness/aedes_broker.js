// A second MQTT broker implementation for the tests: aedes (npm, installed
// into build/npm by scripts/install-npm-deps.sh), which speaks MQTT 3.1.1
// only. Listens on 127.0.0.1:PORT; with USERS set (name:password pairs,
// separated by blanks) it accepts only those credentials. Writes one line
// per connection, refusal, subscription and disconnection to standard
// output, and "listening" once it accepts connections.
'use strict'

const { createRequire } = require('node:module')
const { createServer } = require('node:net')
const path = require('node:path')
const { Aedes } = createRequire(path.join(process.env.AEDES_DIR, 'package.json'))('aedes')

const port = Number(process.argv[2])
const users = new Map()
for (const pair of (process.env.USERS || '').split(' ').filter(Boolean)) {
  const at = pair.indexOf(':')
  users.set(pair.slice(0, at), pair.slice(at + 1))
}

async function main () {
  const broker = await Aedes.createBroker()
  if (users.size > 0) {
    broker.authenticate = (client, username, password, done) => {
      const ok = users.has(username) && password && users.get(username) === password.toString()
      if (!ok) {
        const error = new Error('bad credentials')
        error.returnCode = 4
        console.log(`refused ${client.id} (credentials)`)
        return done(error, false)
      }
      done(null, true)
    }
  }
  broker.on('client', (client) => console.log(`connected ${client.id}`))
  broker.on('clientDisconnect', (client) => console.log(`disconnected ${client.id}`))
  broker.on('connectionError', (client, err) => console.log(`refused ${client.id} (${err.message})`))
  broker.on('subscribe', (subs, client) =>
    console.log(`subscribed ${client.id} ${subs.map((s) => `${s.topic}:${s.qos}`).join(' ')}`))
  const server = createServer(broker.handle)
  server.listen(port, '127.0.0.1', () => console.log('listening'))
  const stop = () => server.close(() => broker.close(() => process.exit(0)))
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
}

main().catch((err) => {
  console.error(err)
  process.exit(1)
})
