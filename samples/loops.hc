count(n){i=0;while(i<n){if(i%2==0){print(i);};i=i+1;};return i;};
main(){count(10);};
