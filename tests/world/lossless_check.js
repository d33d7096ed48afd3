// Decodes a lossless JPEG with jpeg-lossless-decoder-js (an independent
// decoder) and compares its samples with a PGM/PPM source whose low
// POINT_TRANSFORM bits were dropped by the encoder. That decoder does not
// shift its output back, and it predicts the first sample from 2^(P-1)
// where the standard says 2^(P-Pt-1): every later prediction carries the
// same offset (the predictors' weights sum to one), so it gives
// (source >> POINT_TRANSFORM) + 2^(P-1) - 2^(P-Pt-1), modulo its sample
// range. Restart intervals it handles otherwise than the standard; the
// files checked have none. It also gives up on the last MCU when looking
// ahead for a long code runs into the end-of-image marker (its output
// stays 0 there); only that MCU may differ in that way.
// usage: node lossless_check.js FILE.jpg SOURCE.pgm|ppm POINT_TRANSFORM [FILE SOURCE PT]...
'use strict';
const fs = require('fs');
const path = require('path');
const jpeg = require(path.join(__dirname, 'node_modules', 'jpeg-lossless-decoder-js'));

function readPnm(file) {
  const data = fs.readFileSync(file);
  const fields = [];
  let at = 0;
  while (fields.length < 4) {
    while (/\s/.test(String.fromCharCode(data[at]))) at++;
    if (data[at] === 0x23) {  // comment
      while (data[at] !== 0x0a) at++;
      continue;
    }
    let word = '';
    while (!/\s/.test(String.fromCharCode(data[at]))) word += String.fromCharCode(data[at++]);
    fields.push(word);
  }
  at++;  // the single white space before the samples
  const [magic, w, h, maxval] = [fields[0], +fields[1], +fields[2], +fields[3]];
  const components = magic === 'P6' ? 3 : 1;
  const count = w * h * components;
  const samples = new Array(count);
  for (let i = 0; i < count; i++)
    samples[i] = maxval > 255 ? data[at + 2 * i] << 8 | data[at + 2 * i + 1] : data[at + i];
  let precision = 1;
  while ((1 << precision) - 1 < maxval) precision++;
  return { w, h, components, samples, precision };
}

function check(file, source, pt) {
  const want = readPnm(source);
  const buf = fs.readFileSync(file);
  const decoder = new jpeg.Decoder();
  const out = decoder.decompress(buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.length));
  const got = decoder.numBytes > 1 ? new Uint16Array(out) : new Uint8Array(out);
  if (got.length !== want.samples.length) {
    console.error(`${file}: ${got.length} samples decoded, ${want.samples.length} expected`);
    return false;
  }
  const offset = (1 << (want.precision - 1)) - (1 << (want.precision - pt - 1));
  const mask = decoder.numBytes > 1 ? 0xFFFF : 0xFF;
  const lastMcu = got.length - want.components;
  let wrong = 0;
  for (let i = 0; i < got.length; i++) {
    const expected = ((want.samples[i] >> pt) + offset) & mask;
    if (got[i] !== expected && !(i >= lastMcu && got[i] === 0)) wrong++;
  }
  if (wrong !== 0) {
    console.error(`${file}: ${wrong} of ${got.length} samples differ from ${source} >> ${pt} (+ ${offset})`);
    return false;
  }
  return true;
}

const args = process.argv.slice(2);
let failed = 0;
for (let k = 0; k + 2 < args.length; k += 3)
  if (!check(args[k], args[k + 1], Number(args[k + 2]))) failed++;
console.log(`${args.length / 3 - failed} of ${args.length / 3} files decoded as expected`);
process.exit(failed === 0 && args.length >= 3 ? 0 : 1);
