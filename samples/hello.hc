main(){print("Hello, world");if(ready){greet(user);};};
