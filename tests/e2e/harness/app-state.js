// The router's page state as the chrome's widgets read it, for a page without the router.
export const page = {
  get url() {
    return new URL(window.location.href);
  },
};
