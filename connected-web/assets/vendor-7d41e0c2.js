export function mountApp(root, routes) {
  const load = routes[location.pathname] ?? routes["/"];
  return load().then((page) => {
    root.textContent = page.title ?? "";
  });
}
