// Reads a JSON array of URL texts and prints, for each, node's serialisation or null.
const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = inputs.map((text) => {
  let u;
  try {
    u = new URL(text);
  } catch {
    return null;
  }
  return {
    href: u.href, protocol: u.protocol, username: u.username, password: u.password,
    hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
    origin: u.origin,
  };
});
process.stdout.write(JSON.stringify(out));
