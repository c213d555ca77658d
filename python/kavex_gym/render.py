"""The field as an RGB image, drawn with numpy alone (no display needed).

One pixel is 50 field units: the field is 400 x 200 pixels under a band of
20 pixels that shows the score (home on the left, away on the right, as
digits). Players are discs of radius 5 (home red, away blue, goalkeepers
darker), the ball a white disc of radius 3 drawn last; lines are light grey.
"""
import numpy as np

SCALE = 50
BAND = 20
WIDTH = 20000 // SCALE
HEIGHT = 10000 // SCALE
SHAPE = (BAND + HEIGHT, WIDTH, 3)

GRASS = (34, 110, 50)
LINE = (200, 200, 200)
BALL = (255, 255, 255)
HOME_COLOUR, HOME_KEEPER = (220, 40, 40), (140, 20, 20)
AWAY_COLOUR, AWAY_KEEPER = (40, 90, 230), (20, 40, 140)
BAND_COLOUR = (20, 20, 20)

# 3 x 5 digits, one string of 15 cells per digit, row by row.
_DIGITS = ["111101101101111", "010110010010111", "111001111100111", "111001111001111", "101101111001001",
           "111100111001111", "111100111101111", "111001001001001", "111101111101111", "111101111001111"]


def _disc(image, cx, cy, radius, colour):
    h, w, _ = image.shape
    y0, y1 = max(0, cy - radius), min(h, cy + radius + 1)
    x0, x1 = max(0, cx - radius), min(w, cx + radius + 1)
    if y0 >= y1 or x0 >= x1:
        return
    yy, xx = np.ogrid[y0:y1, x0:x1]
    mask = (yy - cy) ** 2 + (xx - cx) ** 2 <= radius * radius
    image[y0:y1, x0:x1][mask] = colour


def _number(image, value, x, colour, size=3):
    for k, ch in enumerate(str(int(value))):
        cells = _DIGITS[int(ch)]
        for i, on in enumerate(cells):
            if on == "1":
                r, c = divmod(i, 3)
                y0 = 2 + r * size
                x0 = x + k * 4 * size + c * size
                image[y0:y0 + size, x0:x0 + size] = colour


def _pixel(x, y):
    return int(round(x / SCALE)), BAND + int(round((10000 - y) / SCALE))


def draw(snapshot):
    """The snapshot as a (220, 400, 3) uint8 image; y grows upwards on the
    field, as the match counts it."""
    image = np.empty(SHAPE, dtype=np.uint8)
    image[:BAND] = BAND_COLOUR
    image[BAND:] = GRASS
    # Touchlines, goal lines, halfway line and the goal mouths (y 3500..6500).
    image[BAND, :] = LINE
    image[-1, :] = LINE
    image[BAND:, 0] = LINE
    image[BAND:, -1] = LINE
    image[BAND:, WIDTH // 2] = LINE
    top, bottom = _pixel(0, 6500)[1], _pixel(0, 3500)[1]
    image[top:bottom + 1, 0:3] = LINE
    image[top:bottom + 1, WIDTH - 3:WIDTH] = LINE
    for team, colour, keeper in ((snapshot.home_team, HOME_COLOUR, HOME_KEEPER),
                                 (snapshot.away_team, AWAY_COLOUR, AWAY_KEEPER)):
        for p in team.players:
            x, y = _pixel(p.position.x, p.position.y)
            _disc(image, x, y, 5, keeper if p.number == 1 else colour)
    x, y = _pixel(snapshot.ball.position.x, snapshot.ball.position.y)
    _disc(image, x, y, 3, BALL)
    _number(image, snapshot.home_team.score, 10, HOME_COLOUR)
    _number(image, snapshot.away_team.score, WIDTH - 40, AWAY_COLOUR)
    return image


def ball_pixel(image):
    """The centre of the ball's pixels in an image from `draw` (row, column),
    None when it shows no ball."""
    mask = np.all(image[BAND:] == BALL, axis=-1)
    if not mask.any():
        return None
    rows, cols = np.nonzero(mask)
    return float(rows.mean()) + BAND, float(cols.mean())
