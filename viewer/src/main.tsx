// The viewer's entry point: the page defines uuid and gameID, the viewer
// draws into #app.

import { render } from 'preact';
import css from './style.css?inline';
import { App } from './ui/App';
import { Viewer } from './viewer';
import { BrowserSounds, browserRequests, openStream } from './browser';

declare const uuid: string | undefined;
declare const gameID: string | undefined;

const browserId = typeof uuid === 'string' ? uuid : 'viewer';
const game = typeof gameID === 'string' ? gameID : 'local';

const style = document.createElement('style');
style.textContent = css;
document.head.appendChild(style);

const viewer = new Viewer({ sounds: new BrowserSounds(), requests: browserRequests(game, browserId) });
// Reachable from the browser's console (and from the benchmark).
(window as unknown as { kavexViewer: Viewer }).kavexViewer = viewer;

const root = document.documentElement;
const app = document.getElementById('app') ?? document.body.appendChild(document.createElement('div'));
render(<App viewer={viewer} search={window.location.search} root={root} />, app);
root.classList.remove('loading');
openStream(viewer, game, browserId);
