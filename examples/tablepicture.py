"""A picture of a simulated run: the table to scale with its border, walls and
tape, the path the robot took, where it started and stopped, and optional marks
(for example where line sensors saw tape). Writes an SVG file, which any web
browser opens.

One run, in a robot program, before the simulation is detached:

    import tablepicture
    print("picture:", tablepicture.draw_run(args.picture, table, board.sim(), title="demo.py"))

Several runs in one picture:

    picture = tablepicture.TablePicture(table, title="linear_course.py")
    picture.add_run(board.sim(), label="mecanum")      # once per run, before detach_sim()
    print("picture:", picture.save(args.picture))

Inside the picture one unit is one centimetre of the table and the drawing of the
table keeps the table's own frame (x right, y up), so the points of a path are
the simulator's trail as it stands, in cm.

Pure Python (standard library only); the `table` is a hal.WorldMap and `sim` the
board's attached simulation (hal.SimWorld).
"""

import math
import os
import tempfile
import xml.etree.ElementTree as ET

SVG_NS = "http://www.w3.org/2000/svg"
PX_PER_CM = 4.0

# Colours: table and its furniture, then one colour per run.
SURFACE = "#f7f5ef"
GRID = "#e4e0d4"
BORDER = "#3b3b3b"
WALL = "#6b6358"
TAPE = "#111111"
INK = "#333333"
MUTED = "#7a756b"
RUN_COLOURS = ["#1c7ed6", "#e8590c", "#2f9e44", "#ae3ec9", "#0c8599"]
START_COLOUR = "#2f9e44"
END_COLOUR = "#c92a2a"
MARK_COLOUR = "#fab005"

# Margins around the table, cm of the picture.
LEFT, RIGHT, TOP, BOTTOM = 12.0, 6.0, 12.0, 8.0
LEGEND_ROW = 6.0


def default_path(program_file):
    """Where a program's picture goes unless it is told otherwise: a folder
    `pictures` beside the folder the extension modules were loaded from (the
    build's python/ folder), named after the program."""
    import hal

    folder = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(hal.__file__))), "pictures")
    return os.path.join(folder, os.path.splitext(os.path.basename(program_file))[0] + ".svg")


def _num(value):
    """A coordinate as short text: two decimals, no trailing zeros."""
    text = f"{value:.2f}".rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def _thin(points, spacing_cm=0.25):
    """Drops points closer than spacing_cm to the last one kept; keeps both ends."""
    if len(points) <= 2:
        return list(points)
    kept = [points[0]]
    for p in points[1:-1]:
        if math.hypot(p[0] - kept[-1][0], p[1] - kept[-1][1]) >= spacing_cm:
            kept.append(p)
    kept.append(points[-1])
    return kept


class Run:
    """One robot's run: its path (cm, table frame), its outline and its marks."""

    def __init__(self, poses, width_cm, length_cm, centre_offset_cm, label, marks, marks_label):
        self.poses = poses  # [(x, y, theta)]
        self.width_cm = width_cm
        self.length_cm = length_cm
        self.centre_offset_cm = centre_offset_cm  # rotation centre from the outline's centre (forward, left)
        self.label = label
        self.marks = marks  # [(x, y)]
        self.marks_label = marks_label


class TablePicture:
    """The table with any number of runs on it."""

    def __init__(self, table, title=""):
        self.width_cm = float(table.width_cm)
        self.height_cm = float(table.height_cm)
        self.has_border = table.has_border()
        self.tape = [(s.x1, s.y1, s.x2, s.y2, s.width_cm) for s in table.lines()]
        self.walls = [(s.x1, s.y1, s.x2, s.y2, s.width_cm) for s in table.walls()]
        self.title = title
        self.runs = []

    def add_run(self, sim, label=None, marks=(), marks_label="line sensor on tape"):
        """Takes the path of the simulation's current run (its trail since the robot
        was placed) and the robot's outline. `marks` are extra (x, y) points in
        table cm, drawn as dots and named `marks_label` in the legend."""
        config = sim.config()
        poses = [(p.x, p.y, p.theta) for p in sim.trail()]
        if not poses:
            pose = sim.pose
            poses = [(pose.x, pose.y, pose.theta)]
        run = Run(poses, config.width_cm, config.length_cm,
                  (config.rotation_center_x_cm, config.rotation_center_y_cm), label, [tuple(m) for m in marks],
                  marks_label)
        self.runs.append(run)
        return run

    # --- drawing -------------------------------------------------------------

    def _frame(self):
        """Picture size in cm, and the transform from table cm to picture units."""
        legend_rows = max(1, len(self.runs)) + 1
        width = LEFT + self.width_cm + RIGHT
        height = TOP + self.height_cm + BOTTOM + LEGEND_ROW * legend_rows
        table_to_picture = f"translate({_num(LEFT)} {_num(TOP + self.height_cm)}) scale(1 -1)"
        return width, height, table_to_picture

    def _text(self, parent, x, y, text, size=3.2, anchor="start", colour=INK, weight=None):
        el = ET.SubElement(parent, "text", {
            "x": _num(x), "y": _num(y), "font-size": _num(size), "text-anchor": anchor, "fill": colour})
        if weight:
            el.set("font-weight", weight)
        el.text = text
        return el

    def _draw_table(self, root, table):
        ET.SubElement(table, "rect", {
            "x": "0", "y": "0", "width": _num(self.width_cm), "height": _num(self.height_cm), "fill": SURFACE})
        grid = ET.SubElement(table, "g", {"stroke": GRID, "stroke-width": "0.2", "class": "grid"})
        for x in range(10, int(self.width_cm), 10):
            ET.SubElement(grid, "line", {"x1": str(x), "y1": "0", "x2": str(x), "y2": _num(self.height_cm)})
        for y in range(10, int(self.height_cm), 10):
            ET.SubElement(grid, "line", {"x1": "0", "y1": str(y), "x2": _num(self.width_cm), "y2": str(y)})

        tape = ET.SubElement(table, "g", {"stroke": TAPE, "stroke-linecap": "round", "class": "tape"})
        for x1, y1, x2, y2, w in self.tape:
            ET.SubElement(tape, "line", {"x1": _num(x1), "y1": _num(y1), "x2": _num(x2), "y2": _num(y2),
                                         "stroke-width": _num(max(w, 0.5))})

        # Walls end where their segment ends (butt caps), as the simulator's wall outlines do.
        walls = ET.SubElement(table, "g", {"stroke": WALL, "stroke-linecap": "butt", "class": "walls"})
        border = {(0.0, 0.0, self.width_cm, 0.0), (self.width_cm, 0.0, self.width_cm, self.height_cm),
                  (self.width_cm, self.height_cm, 0.0, self.height_cm), (0.0, self.height_cm, 0.0, 0.0)}
        for x1, y1, x2, y2, w in self.walls:
            if self.has_border and (x1, y1, x2, y2) in border:
                continue  # drawn as the frame below
            ET.SubElement(walls, "line", {"x1": _num(x1), "y1": _num(y1), "x2": _num(x2), "y2": _num(y2),
                                          "stroke-width": _num(w if w >= 0.01 else 0.8)})
        if self.has_border:
            ET.SubElement(table, "rect", {
                "x": "0", "y": "0", "width": _num(self.width_cm), "height": _num(self.height_cm),
                "fill": "none", "stroke": BORDER, "stroke-width": "1.2", "class": "border"})

        # Axis labels every 20 cm, outside the flipped drawing so the text reads upright.
        for x in range(0, int(self.width_cm) + 1, 20):
            self._text(root, LEFT + x, TOP + self.height_cm + 4.2, str(x), size=2.6, anchor="middle", colour=MUTED)
        for y in range(0, int(self.height_cm) + 1, 20):
            self._text(root, LEFT - 1.6, TOP + self.height_cm - y + 0.9, str(y), size=2.6, anchor="end",
                       colour=MUTED)

    def _outline(self, parent, run, pose, colour, name, dashed=False):
        x, y, theta = pose
        fwd, left = run.centre_offset_cm
        g = ET.SubElement(parent, "g", {
            "transform": f"translate({_num(x)} {_num(y)}) rotate({_num(math.degrees(theta))})",
            "class": name, "data-x-cm": _num(x), "data-y-cm": _num(y), "data-heading-rad": f"{theta:.4f}"})
        body = ET.SubElement(g, "rect", {
            "x": _num(-fwd - run.length_cm / 2), "y": _num(-left - run.width_cm / 2),
            "width": _num(run.length_cm), "height": _num(run.width_cm), "rx": "1.5",
            "fill": colour, "fill-opacity": "0.1", "stroke": colour, "stroke-width": "0.6"})
        if dashed:
            body.set("stroke-dasharray", "1.8 1.2")
        # Heading: an arrow from the pose point to the front edge.
        tip = run.length_cm / 2 - fwd
        ET.SubElement(g, "path", {
            "d": f"M0 0 L{_num(tip - 2.2)} 0 M{_num(tip - 4.2)} 2 L{_num(tip - 0.6)} 0 L{_num(tip - 4.2)} -2",
            "fill": "none", "stroke": colour, "stroke-width": "0.7", "stroke-linecap": "round",
            "stroke-linejoin": "round"})
        ET.SubElement(g, "circle", {"cx": "0", "cy": "0", "r": "1", "fill": colour})

    def _draw_run(self, table, index, run):
        colour = RUN_COLOURS[index % len(RUN_COLOURS)]
        g = ET.SubElement(table, "g", {"class": "run", "data-run": str(index)})
        if run.label:
            g.set("data-label", run.label)
        if run.marks:
            marks = ET.SubElement(g, "g", {"fill": MARK_COLOUR, "class": "marks"})
            for mx, my in sorted({(round(mx * 2) / 2, round(my * 2) / 2) for mx, my in run.marks}):
                ET.SubElement(marks, "circle", {"cx": _num(mx), "cy": _num(my), "r": "0.45"})
        points = _thin([(x, y) for x, y, _ in run.poses])
        ET.SubElement(g, "polyline", {
            "class": "path", "points": " ".join(f"{_num(x)},{_num(y)}" for x, y in points),
            "fill": "none", "stroke": colour, "stroke-width": "0.7", "stroke-linejoin": "round",
            "stroke-linecap": "round", "stroke-opacity": "0.9"})
        # The start on top: dashed, so a robot that came back shows both.
        self._outline(g, run, run.poses[-1], END_COLOUR, "end")
        self._outline(g, run, run.poses[0], START_COLOUR, "start", dashed=True)

    def _draw_legend(self, root):
        y = TOP + self.height_cm + BOTTOM + 2.0
        x = LEFT
        for index, run in enumerate(self.runs):
            colour = RUN_COLOURS[index % len(RUN_COLOURS)]
            x0, y0 = run.poses[0][:2]
            x1, y1 = run.poses[-1][:2]
            length_m = sum(math.hypot(b[0] - a[0], b[1] - a[1]) for a, b in zip(run.poses, run.poses[1:])) / 100.0
            ET.SubElement(root, "line", {"x1": _num(x), "y1": _num(y - 1), "x2": _num(x + 6), "y2": _num(y - 1),
                                         "stroke": colour, "stroke-width": "0.9"})
            name = f"{run.label}: " if run.label else "path: "
            self._text(root, x + 8, y, f"{name}{length_m:.2f} m from ({x0:.1f}, {y0:.1f}) to ({x1:.1f}, {y1:.1f}) cm")
            y += LEGEND_ROW
        # What the symbols mean, and a scale bar.
        cx = x + 1.5
        for colour, text, dashed in ((START_COLOUR, "start", True), (END_COLOUR, "end", False)):
            box = ET.SubElement(root, "rect", {"x": _num(cx - 1.5), "y": _num(y - 2.6), "width": "3", "height": "3",
                                               "rx": "0.6", "fill": colour, "fill-opacity": "0.1", "stroke": colour,
                                               "stroke-width": "0.5"})
            if dashed:
                box.set("stroke-dasharray", "0.9 0.6")
            self._text(root, cx + 3, y, text)
            cx += 16
        if any(run.marks for run in self.runs):
            label = next(run.marks_label for run in self.runs if run.marks)
            ET.SubElement(root, "circle", {"cx": _num(cx), "cy": _num(y - 1.1), "r": "0.9", "fill": MARK_COLOUR})
            self._text(root, cx + 3, y, label)
            cx += 7 + 1.9 * len(label)
        ET.SubElement(root, "line", {"x1": _num(cx), "y1": _num(y - 2.3), "x2": _num(cx), "y2": _num(y - 0.3),
                                     "stroke": TAPE, "stroke-width": "0.8"})
        ET.SubElement(root, "line", {"x1": _num(cx + 12), "y1": _num(y - 2.3), "x2": _num(cx + 12),
                                     "y2": _num(y - 0.3), "stroke": TAPE, "stroke-width": "0.8"})
        ET.SubElement(root, "line", {"x1": _num(cx - 0.4), "y1": _num(y - 1.3), "x2": _num(cx + 12.4),
                                     "y2": _num(y - 1.3), "stroke": TAPE, "stroke-width": "0.8"})
        tape = ET.SubElement(root, "line", {"x1": _num(cx + 35), "y1": _num(y - 1.2), "x2": _num(cx + 41),
                                            "y2": _num(y - 1.2), "stroke": TAPE, "stroke-width": "2"})
        tape.set("stroke-linecap", "round")
        self._text(root, cx + 14, y, "10 cm")
        self._text(root, cx + 43, y, "tape")
        ET.SubElement(root, "line", {"x1": _num(cx + 53), "y1": _num(y - 1.2), "x2": _num(cx + 59),
                                     "y2": _num(y - 1.2), "stroke": WALL, "stroke-width": "3"})
        self._text(root, cx + 61, y, "wall")

    def svg(self):
        """The picture as an SVG document (text)."""
        width, height, table_to_picture = self._frame()
        root = ET.Element("svg", {
            "xmlns": SVG_NS, "version": "1.1",
            "width": _num(width * PX_PER_CM), "height": _num(height * PX_PER_CM),
            "viewBox": f"0 0 {_num(width)} {_num(height)}",
            "font-family": "DejaVu Sans, Helvetica, Arial, sans-serif"})
        ET.SubElement(root, "title").text = self.title or "simulated run"
        ET.SubElement(root, "rect", {"width": "100%", "height": "100%", "fill": "#ffffff"})
        self._text(root, LEFT, TOP - 4.5, self.title or "simulated run", size=4.2, weight="bold")
        self._text(root, LEFT + self.width_cm, TOP - 4.5,
                   f"table {self.width_cm:.0f} x {self.height_cm:.0f} cm", size=3.0, anchor="end", colour=MUTED)
        table = ET.SubElement(root, "g", {"transform": table_to_picture, "class": "table"})
        self._draw_table(root, table)
        for index, run in enumerate(self.runs):
            self._draw_run(table, index, run)
        self._draw_legend(root)
        ET.indent(root, space=" ")
        return ET.tostring(root, encoding="unicode", xml_declaration=True) + "\n"

    def save(self, path):
        """Writes the picture to `path` (creating its folder) in one step, so that a
        reader never sees half a file; returns the absolute path."""
        path = os.path.abspath(path)
        folder = os.path.dirname(path)
        os.makedirs(folder, exist_ok=True)
        fd, temporary = tempfile.mkstemp(dir=folder, prefix=".picture-", suffix=".svg")
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as out:
                out.write(self.svg())
            os.chmod(temporary, 0o644)
            os.replace(temporary, path)
        except BaseException:
            os.unlink(temporary)
            raise
        return path


def draw_run(path, table, sim, title="", marks=(), marks_label="line sensor on tape"):
    """The picture of one run, written to `path`; returns the absolute path."""
    picture = TablePicture(table, title)
    picture.add_run(sim, marks=marks, marks_label=marks_label)
    return picture.save(path)
