// Pictures drawn inline: the trophy, the knockout glove, the loader.

export function Trophy() {
  return (
    <svg class="trophy" viewBox="0 0 64 64" aria-hidden="true">
      <path d="M18 6h28v14c0 9-6 16-14 16S18 29 18 20z" fill="#f5c542" stroke="#a87b12" stroke-width="2" />
      <path d="M18 10H8c0 10 5 15 12 16M46 10h10c0 10-5 15-12 16" fill="none" stroke="#f5c542" stroke-width="4" />
      <rect x="28" y="36" width="8" height="10" fill="#e0ac2c" />
      <rect x="20" y="46" width="24" height="6" rx="2" fill="#f5c542" />
      <rect x="16" y="52" width="32" height="6" rx="2" fill="#7a4f19" />
      <path d="M27 14l5-4 5 4-2 6h-6z" fill="#fff6" />
    </svg>
  );
}

export function Knockout() {
  return (
    <svg class="knockout-picture" viewBox="0 0 64 64" aria-hidden="true">
      <path d="M10 34c0-14 10-24 22-24h8c8 0 14 6 14 14v10c0 8-6 14-14 14H26C17 48 10 42 10 34z" fill="#d62828" stroke="#7a0d0d" stroke-width="2" />
      <path d="M22 22c6-4 14-4 20 0" fill="none" stroke="#ff8b8b" stroke-width="3" stroke-linecap="round" />
      <rect x="20" y="48" width="26" height="10" rx="3" fill="#f2f2f2" stroke="#999" stroke-width="2" />
      <path d="M4 10l6 6M60 10l-6 6M4 52l6-4M60 52l-6-4" stroke="#ffd23f" stroke-width="3" stroke-linecap="round" />
    </svg>
  );
}

export function Whistle() {
  return (
    <svg class="badge-icon" viewBox="0 0 24 24" aria-hidden="true">
      <circle cx="9" cy="14" r="6" fill="currentColor" />
      <path d="M9 8h13v5h-6" fill="currentColor" />
    </svg>
  );
}
