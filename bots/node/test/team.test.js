'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { parseNumbers } = require('../team');

test('parseNumbers: lists and ranges', () => {
  const cases = [
    ['1-11', [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]],
    ['7', [7]],
    ['1,4,7', [1, 4, 7]],
    ['2-5,9', [2, 3, 4, 5, 9]],
  ];
  for (const [text, numbers] of cases) assert.deepEqual(parseNumbers(text), numbers, text);
});

test('parseNumbers: refuses numbers outside the shirts', () => {
  for (const text of ['0', '1-12', 'x', '']) assert.throws(() => parseNumbers(text), undefined, text);
});
